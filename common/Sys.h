// The system-call basics every program of the tree uses: one loop retries
// on EINTR, one move-only type owns a descriptor. Depends on nothing but
// the C and C++ libraries.
#pragma once

#include <cerrno>
#include <string>
#include <sys/types.h>
#include <utility>

namespace sys {

// Calls f until it does not fail with EINTR; returns its last result.
template <typename F>
auto retry(F&& f) -> decltype(f()) {
  decltype(f()) result;
  do {
    result = f();
  } while (result == -1 && errno == EINTR);
  return result;
}

// The system's text for an error number, as strerror gives it.
std::string errorText(int err);

// Move-only owner of a file descriptor; closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added (another thread may be forking); an
// invalid Fd on failure, errno set.
Fd openFd(const std::string& path, int flags, mode_t mode = 0644);

}  // namespace sys
