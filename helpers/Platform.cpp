/*
 * Supplies the device and proc roots, a bounded file reader and strict argument parsing. The roots
 * are read from the environment on each call, and the reader and parsers report failure as an
 * empty optional.
 */
#include "Platform.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ardhelpers {

namespace {

std::string rootFrom(const char* variable, const char* fallback) {
  const char* value = ::secure_getenv(variable);
  // An empty variable counts as unset, matching labDevRoot().
  std::string root = value && *value ? value : fallback;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

std::string devRoot() { return rootFrom("ARDENTIS_DEV_ROOT", "/dev"); }
std::string procRoot() { return rootFrom("ARDENTIS_PROC_ROOT", "/proc"); }

bool labDevRoot() {
  const char* value = ::secure_getenv("ARDENTIS_DEV_ROOT");
  return value && *value;
}

bool privilegedRun() { return ::getuid() != ::geteuid() || ::getgid() != ::getegid(); }

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  Fd fd = openFd(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd.valid()) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t used = 0;
  // read() may return less than asked for, so it is repeated until end of file or the limit; a
  // longer file is cut there.
  while (used < limit) {
    ssize_t n = retry([&] { return ::read(fd.get(), text.data() + used, limit - used); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: with max 999, 99 may take a 9, but 100 takes no further digit.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string_view> valueOf(std::string_view arg, std::string_view key) {
  // "key=" gives an empty value, "key" alone none.
  if (arg.size() <= key.size() || arg.substr(0, key.size()) != key || arg[key.size()] != '=') return std::nullopt;
  return arg.substr(key.size() + 1);
}

}  // namespace ardhelpers
