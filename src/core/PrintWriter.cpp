/*
 * Sends bytes over a private duplicate of a descriptor, alternating wait and send until all are
 * out, an error ends it or a wait times out. A closed or moved-from writer holds -1, which stops
 * the loop at once.
 */
#include "core/PrintWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Sys.h"

PrintWriter::PrintWriter(int fd, int timeoutSeconds) : timeoutSeconds_(timeoutSeconds) {
  // The caller's own descriptor stays open when this object closes the duplicate.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    int err = errno;
    throw Exception::format("PrintWriter::PrintWriter: dup %d %s", err, sys::errorText(err).c_str());
  }
}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeoutSeconds_(other.timeoutSeconds_) {}

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PrintWriter::write(const char* bytes, size_t offset, size_t count) {
  const char* p = bytes + offset;
  while (count > 0 && fd_ >= 0) {
    // The time-out starts anew for each wait, so a slow peer that keeps taking bytes can make the
    // whole write last longer.
    int ready = sys::waitFd(fd_, true, timeoutSeconds_ * 1000);
    if (ready == 0) throw TimeoutException();
    if (ready < 0) {
      int err = errno;
      theLog.channel("PrintWriter::write", "select: errno = %d <%s>", err, sys::errorText(err).c_str());
    }
    // send() on sockets so a vanished peer gives EPIPE instead of a signal.
    ssize_t n = sys::retry([&] { return ::send(fd_, p, count, MSG_NOSIGNAL | MSG_DONTWAIT); });
    // A pipe or file refuses send() with ENOTSOCK, having taken nothing, so the same bytes go out
    // this way.
    if (n < 0 && errno == ENOTSOCK) n = sys::writeNoSigpipe(fd_, p, count);
    if (n < 0) {
      if (errno == EAGAIN) continue;
      int err = errno;
      theLog.channel("PrintWriter::write", "write: errno = %d <%s>", err, sys::errorText(err).c_str());
      return false;
    }
    if (n == 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  // False if the descriptor was closed with bytes left; an empty write gives true even then.
  return count == 0;
}

bool PrintWriter::write(const char* text) { return write(text, 0, std::strlen(text)); }
bool PrintWriter::write(const String& text) { return write(text.view()); }
bool PrintWriter::write(const StringBuffer& text) { return write(std::string_view(text.bytes())); }
