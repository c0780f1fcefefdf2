#include "config/Password.h"

#include <algorithm>
#include <crypt.h>
#include <memory>
#include <string>

namespace password {
namespace {

// crypt_r into a buffer of its own: crypt(3) keeps its result in static
// storage shared by all threads.
std::optional<std::string> cryptText(const String& text, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  const char* result = ::crypt_r(text.cString(), setting, data.get());
  // libxcrypt reports a bad setting as a text starting with "*".
  if (!result || result[0] == '*') return std::nullopt;
  return std::string(result);
}

}  // namespace

std::optional<String> hash(const String& text) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libcrypt takes them from the kernel itself.
  if (!::crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt)) return std::nullopt;
  std::optional<std::string> hashed = cryptText(text, salt);
  if (!hashed) return std::nullopt;
  return String(*hashed);
}

bool verify(const String& text, const String& stored) {
  if (stored.startsWith("$")) {
    if (std::optional<std::string> hashed = cryptText(text, stored.cString()))
      return equalConstantTime(String(*hashed), stored);
  }
  return equalConstantTime(text, stored);
}

bool equalConstantTime(const String& a, const String& b) {
  const std::string& x = a.str();
  const std::string& y = b.str();
  size_t n = std::max(x.size(), y.size());
  unsigned diff = x.size() == y.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char cx = i < x.size() ? static_cast<unsigned char>(x[i]) : 0;
    unsigned char cy = i < y.size() ? static_cast<unsigned char>(y[i]) : 0;
    diff |= static_cast<unsigned>(cx ^ cy);
  }
  return diff == 0;
}

}  // namespace password
