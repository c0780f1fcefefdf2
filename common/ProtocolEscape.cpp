/*
 * Converts arguments and names between raw bytes and printable protocol text, in which %XX stands
 * for a byte or small code point and %uXXXX for a code point. escapeArgument and decodeArgument
 * treat arguments, encodeName and decodeName names, and decodeOldArgument reads a form with
 * backslashes. No state is kept between calls. The decoders replace, drop or show a malformed
 * escape instead of reporting it, while escapeArgument throws for a character beyond U+FFFF.
 */
#include "common/ProtocolEscape.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "common/Hex.h"

namespace protocol {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length and code point of a valid UTF-8 sequence at s[0..n), or 0 when the
// bytes there are no valid sequence (overlong forms and surrogates count as
// invalid, so they travel as single bytes).
size_t utf8Sequence(const unsigned char* s, size_t n, unsigned& cp) {
  // Needs n of at least 1. cp can be set even when the result is 0, so callers must test the
  // length first.
  unsigned char b = s[0];
  // C0 and C1 could only begin overlong forms, so the range starts at C2.
  if (b >= 0xC2 && b <= 0xDF && n >= 2 && continuation(s[1])) {
    cp = ((b & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && n >= 3 && continuation(s[1]) && continuation(s[2])) {
    cp = ((b & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    // Turns away E0 80 80, which is overlong, and ED A0 80, which would be the surrogate D800.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4 && n >= 4 && continuation(s[1]) && continuation(s[2]) && continuation(s[3])) {
    cp = ((b & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Appends one code point (the protocol's decoded escape) as the name bytes
// mkisofs will see.
void appendCodePoint(std::string& out, unsigned cp, bool utf8) {
  // A zero byte would end a C string early.
  if (cp == 0) {
    out += '_';
  } else if (cp < 128) {
    out += static_cast<char>(cp);
  } else if (utf8) {
    appendUtf8(out, cp);  // at most U+FFFF: four hex digits
  } else {
    // Without UTF-8, a code point up to 255 becomes the single byte of that value; a larger one
    // has no such byte.
    out += cp <= 255 ? static_cast<char>(cp) : '_';
  }
}

}  // namespace

// The caller chooses a valid code point; no check is made here. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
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
    // "%" is escaped as well, or a decoder would take it for the start of an escape. A space lies
    // below "!" and becomes %20.
    if (b >= '!' && b <= '~' && b != '%') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t len = b >= 0x80 ? utf8Sequence(s + i, n - i, cp) : 0;
    if (len == 0) {
      out += '%';
      out += hex::kUpperDigits[b >> 4];
      out += hex::kUpperDigits[b & 0xF];
      ++i;
      continue;
    }
    // The escape has room for four digits only.
    if (cp > 0xFFFF) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%X", cp);
      throw std::invalid_argument(std::string("the character ") + buf + " cannot be sent to the server");
    }
    // Valid sequences take the long form even when small: the bytes C3 A9 become %u00E9, which
    // keeps them apart from a stray byte E9, sent as %E9.
    out += "%u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex::kUpperDigits[(cp >> shift) & 0xF];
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
    bool valid = start + digits <= text.size();
    for (size_t k = 0; valid && k < digits; ++k) {
      int v = hex::value(text[start + k]);
      valid = v >= 0;
      value = value * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
    }
    if (!valid) {  // not an escape after all: show it as it came
      // Only the "%" is taken here; the characters after it are read again as ordinary text, so
      // "%4x" stays "%4x".
      units.push_back({'%', false});
      continue;
    }
    units.push_back({value, wide});
    i = start + digits - 1;
  }

  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    // encodeName sends a four-byte character as four single escapes, which are joined again here:
    // %F0%9F%98%80 becomes U+1F600. A %uXXXX unit among the four prevents this.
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
    // A byte that was not joined counts as the code point of the same number: %E9 gives U+00E9,
    // written as C3 A9.
    appendUtf8(out, u.value);
  }
  return out;
}

std::string decodeArgument(std::string_view text, bool utf8) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    bool wide = i + 1 < text.size() && text[i + 1] == 'u';
    size_t digits = wide ? 4 : 2;
    size_t start = i + (wide ? 2 : 1);
    if (start >= text.size()) break;  // a "%" or "%u" at the very end ends the text
    unsigned cp = 0;
    bool valid = start + digits <= text.size();
    for (size_t k = 0; valid && k < digits; ++k) {
      int v = hex::value(text[start + k]);
      if (v < 0) valid = false;
      cp = cp * 16 + static_cast<unsigned>(v);
    }
    if (!valid) {
      out += '_';
      // One "_" replaces the whole broken escape, the places of its digits included: "%4xyz" gives
      // "_yz". The loop's own step makes up for the -1.
      i = std::min(text.size(), start + digits) - 1;
      continue;
    }
    appendCodePoint(out, cp, utf8);
    i = start + digits - 1;
  }
  return out;
}

std::string decodeOldArgument(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size()) {
      // "\_" stands for a space, and a backslash before any other character yields that character.
      // A backslash at the very end is dropped.
      ++i;
      out += text[i] == '_' ? ' ' : text[i];
    }
  }
  return out;
}

std::string encodeName(std::string_view name) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  size_t n = name.size();
  for (size_t i = 0; i < n;) {
    unsigned cp = s[i];
    size_t used = 1;
    // Four-byte sequences have no branch here, so their bytes go out one by one as %XX, the form
    // decodeName joins.
    if ((s[i] & 0xE0) == 0xC0 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      cp = ((s[i] & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      used = 2;
    } else if ((s[i] & 0xF0) == 0xE0 && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
      cp = ((s[i] & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      used = 3;
    }
    i += used;
    // Holds the longest escape, six characters such as %u20AC, and the final zero; three bytes
    // give at most FFFF.
    char buf[8];
    if (cp >= '!' && cp <= '~' && cp != '%') {
      out += static_cast<char>(cp);
    } else if (cp <= 255) {
      std::snprintf(buf, sizeof buf, "%%%02X", cp);
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "%%u%04X", cp);
      out += buf;
    }
  }
  return out;
}

}  // namespace protocol
