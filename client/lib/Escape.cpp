/*
 * Translates text to and from the percent notation used with the server: escapeArgument() turns
 * UTF-8 into plain ASCII, and decodeName() turns such text back into UTF-8. Both use
 * utf8Sequence() to recognise valid sequences, and appendUtf8() writes single code points. The two
 * are not exact inverses: a stray byte E9 goes out as %E9 and comes back as the character U+00E9.
 */
#include "Escape.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace ardclient {
namespace {

const char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length and code point of a valid UTF-8 sequence at s[0..n), or 0 when the
// bytes there are no valid sequence (overlong forms and surrogates count as
// invalid, so they travel as single bytes).
size_t utf8Sequence(const unsigned char* s, size_t n, unsigned& cp) {
  unsigned char b = s[0];
  // Starting at C2 shuts out C0 and C1, which could only begin overlong forms.
  if (b >= 0xC2 && b <= 0xDF && n >= 2 && continuation(s[1])) {
    cp = ((b & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && n >= 3 && continuation(s[1]) && continuation(s[2])) {
    cp = ((b & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    // E0 80 80 gives 0 (overlong) and ED A0 80 gives D800 (surrogate); both are refused although
    // the byte pattern fits.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4 && n >= 4 && continuation(s[1]) && continuation(s[2]) &&
      continuation(s[3])) {
    cp = ((b & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string escapeArgument(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    // Space, control bytes and '%' itself fall through to %XX, so the result holds no blanks or
    // line ends and each '%' in it starts an escape.
    if (b >= '!' && b <= '~' && b != '%') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t len = b >= 0x80 ? utf8Sequence(s + i, n - i, cp) : 0;
    if (len == 0) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    // %u has room for four hex digits only, so a code point such as U+1F600 is refused.
    if (cp > 0xFFFF) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%X", cp);
      throw std::invalid_argument(std::string("the character ") + buf +
                                  " cannot be sent to the server");
    }
    // The bytes C3 A9 are U+00E9 and go out as %u00E9.
    out += "%u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    i += len;
  }
  return out;
}

std::string decodeName(std::string_view text) {
  // First into units: a literal byte or %XX (kept as a byte value, still
  // ambiguous), or %uXXXX (a code point).
  struct Unit {
    unsigned value;
    bool wide;
  };
  std::vector<Unit> units;
  units.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      units.push_back({static_cast<unsigned char>(c), false});
      continue;
    }
    bool wide = i + 1 < text.size() && text[i + 1] == 'u';
    size_t start = i + (wide ? 2 : 1);
    size_t digits = wide ? 4 : 2;
    unsigned value = 0;
    // The length test comes first and keeps the loop below from reading past the end, as with
    // "50%" or "%u12".
    bool valid = start + digits <= text.size();
    for (size_t k = 0; valid && k < digits; ++k) {
      int v = hexValue(text[start + k]);
      valid = v >= 0;
      value = value * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
    }
    if (!valid) {  // not an escape after all: show it as it came
      units.push_back({'%', false});
      continue;
    }
    units.push_back({value, wide});
    // Stops on the last digit; the loop's ++i steps past it.
    i = start + digits - 1;
  }

  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    // Only four-byte sequences are joined: F0 9F 98 80 becomes U+1F600. A %uXXXX unit is already a
    // code point and never counts as a byte.
    if (!u.wide && u.value >= 0xF0 && u.value <= 0xF4 && i + 3 < units.size()) {
      unsigned char seq[4];
      bool bytes = true;
      for (size_t k = 0; k < 4; ++k) {
        bytes = bytes && !units[i + k].wide && units[i + k].value <= 0xFF;
        seq[k] = static_cast<unsigned char>(units[i + k].value);
      }
      unsigned cp = 0;
      if (bytes && utf8Sequence(seq, 4, cp) == 4) {
        appendUtf8(out, cp);
        i += 3;
        continue;
      }
    }
    // A unit not joined above stands for the code point of its value: %E9 becomes U+00E9, written
    // as C3 A9.
    appendUtf8(out, u.value);
  }
  return out;
}

}  // namespace ardclient
