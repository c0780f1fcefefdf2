// The administrator password's hashing and comparison (libcrypt).
#pragma once

#include <optional>

#include "core/String.h"

namespace password {

// A crypt(3) hash of text with the system's preferred method and a fresh
// random salt; nothing when libcrypt offers no method.
std::optional<String> hash(const String& text);
// Whether text matches stored: a crypt hash ("$id$...") is verified with
// crypt, anything else is a legacy clear text. Constant time either way.
bool verify(const String& text, const String& stored);
// Equality whose time depends only on the lengths, never on the contents.
bool equalConstantTime(const String& a, const String& b);

}  // namespace password
