/*
 * Converts bytes to percent escapes and back in a single pass, so "%2541" decodes to "%41" and no
 * further.
 */
#include "common/Hex.h"

namespace hex {

// For text that must decode to itself again, needsIt has to be true for "%" too.
std::string percentEncode(std::string_view text, bool (*needsIt)(unsigned char)) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A negative char would give a negative index into the digits.
    auto c = static_cast<unsigned char>(ch);
    if (needsIt(c)) {
      out += '%';
      out += kUpperDigits[c >> 4];
      out += kUpperDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = value(text[i + 1]);
      int low = value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace hex
