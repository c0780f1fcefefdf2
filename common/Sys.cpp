#include "common/Sys.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sys {

std::string errorText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd openFd(const std::string& path, int flags, mode_t mode) {
  return Fd(retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

}  // namespace sys
