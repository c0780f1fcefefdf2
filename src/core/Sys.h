// Thin wrappers around the system calls the daemon uses everywhere: one
// place retries on EINTR, one type owns a descriptor.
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

// Kernel id of the calling thread; equals getpid() in the main thread.
pid_t threadId();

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
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens with O_CLOEXEC always added; -1 on failure (errno set).
int openFile(const char* path, int flags, mode_t mode = 0644);

// Writes all bytes, retrying on EINTR and short writes; false on error.
bool writeAll(int fd, const void* data, size_t size);

// write(2) that never raises SIGPIPE: a closed reader gives EPIPE instead.
ssize_t writeNoSigpipe(int fd, const void* data, size_t size);

// Gives the open file to uid and gid; false when that is not allowed
// (callers that go on without it say why).
bool changeOwner(int fd, uid_t uid, gid_t gid);

// Puts a descriptor into non-blocking or blocking mode.
void setNonBlocking(int fd, bool on);

// Waits until fd is readable (forWrite false) or writable; timeoutMs < 0
// waits without limit. Returns >0 ready, 0 timeout, -1 error.
int waitFd(int fd, bool forWrite, int timeoutMs);

}  // namespace sys
