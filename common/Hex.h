// Hexadecimal digits and percent escapes, the one copy for the protocol,
// the pages, the session names and the client.
#pragma once

#include <string>
#include <string_view>

namespace hex {

inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit of either case, or -1.
constexpr int value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte for which needsIt is true becomes "%" and two upper-case
// digits; the others stay.
std::string percentEncode(std::string_view text, bool (*needsIt)(unsigned char));

// "%" and two hexadecimal digits become that byte; anything else (a cut or
// invalid escape included) stays as it is.
std::string percentDecode(std::string_view text);

}  // namespace hex
