// The one form of mail address the daemon hands to the mail program: a
// plain address, local part "@" domain, that no mail program can read as
// an option, a pipe, a file or folder, a list of several recipients, or a
// name with a comment or a quoted part. Anything else is refused, even
// where the mail standards would allow it.
#pragma once

#include <string_view>

// True for a plain address of at most 254 bytes: a local part without
// blanks, control characters, quotes, backslashes or any of
// "," ";" ":" "<" ">" "(" ")" "[" "]" "|" "/" "@", not beginning with "-",
// "+" or "."; then "@" and a host name: labels of letters, digits, "-" and
// non-ASCII bytes, joined by single dots, no label beginning or ending
// with "-".
bool isPlainMailAddress(std::string_view address);
