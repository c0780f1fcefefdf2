// Escaping of command arguments and decoding of names, protocol version 4.
//
// Towards the server every byte outside "!".."~", and "%" itself, travels
// as %XX, and every valid multi-byte UTF-8 character as %uXXXX, so that an
// argument never contains a blank and survives the server's word split.
// The server writes names the same way; decodeName turns them back into
// UTF-8 for display and for comparison with local names.
#pragma once

#include <string>
#include <string_view>

namespace ardclient {

// Throws std::invalid_argument for a character above U+FFFF: the server
// reads exactly four hex digits after "%u" and could not store it.
std::string escapeArgument(std::string_view text);

// Inverse of the server's name encoding. "%XX" above 0x7F is ambiguous on
// the wire (a Latin-1 character or a stray byte); both are shown as the
// character of that code point, except where consecutive %XX bytes form a
// four-byte UTF-8 sequence, which the server sends byte by byte.
std::string decodeName(std::string_view text);

// UTF-8 encoding of one code point (no checks beyond the range).
void appendUtf8(std::string& out, unsigned codePoint);

}  // namespace ardclient
