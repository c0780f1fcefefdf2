// The escaping of the writing protocol, both ends of it.
//
// From protocol version 4 a client sends every byte outside "!".."~", and
// "%" itself, as %XX, and every valid multi-byte UTF-8 character as
// %uXXXX, so that an argument never contains a blank and survives the
// server's word split. Versions 1 to 3 escape with a backslash ("\_" is a
// blank). The server writes names back the same way (%XX up to 255,
// %uXXXX above), and the client decodes them into UTF-8 for display and
// for comparison with local names.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

// --- the client's side -------------------------------------------------------

// An argument as it travels from version 4 on. Throws std::invalid_argument
// for a character above U+FFFF: the server reads exactly four hex digits
// after "%u" and could not store it.
std::string escapeArgument(std::string_view text);

// Inverse of the server's name encoding. "%XX" above 0x7F is ambiguous on
// the wire (a Latin-1 character or a stray byte); both are shown as the
// character of that code point, except where consecutive %XX bytes form a
// four-byte UTF-8 sequence, which the server sends byte by byte.
std::string decodeName(std::string_view text);

// UTF-8 encoding of one code point (no checks beyond the range).
void appendUtf8(std::string& out, unsigned codePoint);

// --- the server's side -------------------------------------------------------

// A version 4 argument as the name bytes mkisofs will see: UTF-8 when utf8,
// else Latin-1 with "_" for what Latin-1 cannot hold. A NUL and an invalid
// escape become "_"; a "%" or "%u" at the very end ends the text.
std::string decodeArgument(std::string_view text, bool utf8);

// A version 1 to 3 argument: a backslash takes the next character as it
// is, "\_" is a blank, a lone backslash at the end is dropped.
std::string decodeOldArgument(std::string_view text);

// A name (UTF-8 or single bytes) as the server sends it.
std::string encodeName(std::string_view name);

}  // namespace protocol
