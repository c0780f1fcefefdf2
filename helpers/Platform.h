// Small platform layer shared by the companion programs: strict numbers and
// the roots below which device and system files are looked up (descriptor
// ownership and the EINTR loop are common/Sys.h's).
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Sys.h"

namespace ardhelpers {

// A failure the program reports as one "error: " line.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The EINTR loop, the descriptor holder and open(2) with O_CLOEXEC are the
// tree's common ones.
using sys::errorText;
using sys::Fd;
using sys::openFd;
using sys::retry;

// Roots of the platform files: ARDENTIS_DEV_ROOT (default /dev) and
// ARDENTIS_PROC_ROOT (default /proc), trailing "/" removed. They are read with secure_getenv:
// a set-user-id run ignores them, so a caller cannot point a privileged
// helper at files of his own.
std::string devRoot();
std::string procRoot();
// True when ARDENTIS_DEV_ROOT is set and honoured (the drive lab).
bool labDevRoot();

// True when the program runs with rights its caller does not have.
bool privilegedRun();

// Reads at most `limit` bytes of a (small, text) file.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = 4096);

// Strict decimal number: digits only, no sign, no blanks, at most `max`.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max);

// The text after "key=" when `arg` starts with it.
std::optional<std::string_view> valueOf(std::string_view arg, std::string_view key);

}  // namespace ardhelpers
