/*
 * Reads and writes a plain descriptor; writeAll pairs a wait for room with a send that does not
 * block, so timeoutMs bounds each wait and not the whole write.
 */
#include "core/SocketStream.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Sys.h"

ssize_t SocketStream::read(char* dest, size_t size) {
  return sys::retry([&] { return ::read(fd_, dest, size); });
}

int SocketStream::waitReadable(int ms) { return sys::waitFd(fd_, false, ms); }

SocketStream::Sent SocketStream::writeAll(const char* data, size_t size, int timeoutMs) {
  if (fd_ < 0) return Sent::kFailed;
  while (size > 0) {
    int ready = sys::waitFd(fd_, true, timeoutMs);
    if (ready == 0) return Sent::kTimeout;
    if (ready < 0) return Sent::kFailed;
    // send() so that a vanished peer gives EPIPE instead of a signal.
    ssize_t n = sys::retry([&] { return ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
    // Room seen by the wait can be gone by the send; wait again.
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return Sent::kFailed;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Sent::kAll;
}
