/*
 * Wraps Linux calls on descriptors and threads. Calls that a signal may interrupt go through
 * retry, and failures come back as return values with errno left for the caller to read.
 */
#include "core/Sys.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sys {

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int openFile(const char* path, int flags, mode_t mode) {
  return retry([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = retry([&] { return ::write(fd, p, size); });
    // A write of 0 bytes also counts as failure, else the loop could spin without progress.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool changeOwner(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid) == 0; }

ssize_t writeNoSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Blocked for this thread only, so the process-wide handling of SIGPIPE stays untouched.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = retry([&] { return ::write(fd, data, size); });
  // Kept because the signal calls below may overwrite errno.
  int err = errno;
  if (n < 0 && err == EPIPE) {
    // Take the signal this write raised before unblocking.
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  ::fcntl(fd, F_SETFL, flags);
}

int waitFd(int fd, bool forWrite, int timeoutMs) {
  // poll also reports hang-ups and errors unasked, so a positive result may mean the next read or
  // write fails.
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  return retry([&] { return ::poll(&p, 1, timeoutMs); });
}

}  // namespace sys
