// Small pieces of text decoding shared by the protocol's escapes and the
// web's: hexadecimal digits and code points written as UTF-8.
#pragma once

#include <string>

namespace utf8 {

// The value of a hexadecimal digit (either case), -1 for anything else.
int hexDigit(char c);
// Appends the code point (below U+10000) as UTF-8.
void append(std::string& out, unsigned codePoint);

}  // namespace utf8
