#include "core/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/Sys.h"

Socket::Socket(int fd) : fd_(fd), in_(std::make_unique<InputStream>(fd, 4096)) {}

Socket::~Socket() {
  in_.reset();
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // Bounded in time and bytes: a peer that keeps sending must not keep
  // the connection's thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(drainSeconds_);
  char sink[4096];
  for (size_t drained = 0; drained < kMaxDrainBytes;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || sys::waitFd(fd_, false, static_cast<int>(left)) <= 0) break;
    ssize_t n = sys::retry([&] { return ::read(fd_, sink, sizeof sink); });
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(fd_);
}

const String& Socket::getPeerName() {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) peerName_ = text;
  }
  return peerName_;
}

ServerSocket::ServerSocket(int port, int attempts, const BusyReport& onBusy) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw Exception("socket() failed");
  int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
    theLog.write(1, "SO_REUSEADDR activated");
  } else {
    int err = errno;
    theLog.write(1, String::tmp + "set SO_REUSEADDR: errno = " + err + " <" + sys::errorText(err) + ">");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, platform::bindAddress().c_str(), &addr.sin_addr) != 1)
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  for (int attempt = 1;; ++attempt) {
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    // Only a port in use may come free (a daemon that just ended); no
    // rights or no such address stay as they are.
    if (err != EADDRINUSE) {
      ::close(fd_);
      throw Exception(String::tmp + "cannot bind socket to port " + port + ": " + sys::errorText(err));
    }
    if (attempt >= attempts) {
      ::close(fd_);
      throw Exception(String::tmp + "cannot bind socket to port " + port);
    }
    if (attempt == 1 && onBusy) onBusy(port, attempts);
    ::sleep(1);
  }
  // A queue of five made a burst of short connections (links opened and
  // dropped at once) cost every other client a second's retry of its
  // connect; the kernel caps this at its own limit.
  if (::listen(fd_, kBacklog) != 0) {
    ::close(fd_);
    throw Exception("listen() failed");
  }
}

ServerSocket::~ServerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Socket> ServerSocket::accept() {
  int fd = sys::retry([&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd < 0) throw Exception(String::tmp + "accept() failed on port " + port_);
  return std::make_unique<Socket>(fd);
}
