/*
 * Opens a TCP connection, with TLS on top if asked, and reads lines or whole answers through one
 * receive buffer. After open() has connected, fill() is the single place that takes bytes from the
 * socket or the TLS channel; readLine() and readToEnd() consume them by advancing start_. Both
 * turn their timeout into one deadline per call, so data that trickles in cannot stretch the wait.
 * The TLS channel runs on the descriptor in fd_ and has to be closed before it.
 */
#include "Connection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "Reply.h"
#include "Wait.h"

namespace ardclient {
namespace {

const size_t kReadChunk = 64 * 1024;
const size_t kMaxLine = 1024 * 1024;

}  // namespace

Connection Connection::open(const std::string& hostIn, const std::string& port, Millis timeout, const TlsOptions* tls) {
  std::string host = hostIn;
  // getaddrinfo wants the bare address, so "[::1]" becomes "::1". Messages keep hostIn as the
  // caller wrote it.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw ConnectionError("cannot resolve " + hostIn + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  std::string lastError = "no address";
  // One deadline for all addresses together, set after the name lookup, which it therefore does
  // not cover.
  auto deadline = deadlineAfter(timeout);
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    // Close-on-exec: the embedding program may start children.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // Owns fd from here on, so each continue below closes it before the next address is tried.
    Connection c(fd);
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        lastError = std::strerror(errno);
        continue;
      }
      if (!waitFor(fd, POLLOUT, deadline)) {
        lastError = "timed out";
        continue;
      }
      // The socket also turns writable when the connect failed; SO_ERROR holds the actual outcome.
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        lastError = std::strerror(error);
        continue;
      }
    }
    // Command lines are small and answered one by one: no Nagle delay.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) {
      // Stays non-blocking: the channel waits with deadlines of its own.
      Millis left = deadline ? Millis(remaining(deadline)) : kForever;
      c.tls_ = TlsChannel::open(fd, host, port, *tls, left);
      return c;
    }
    // Plain connections go back to blocking mode: send() relies on SO_SNDTIMEO, which has no
    // effect on a non-blocking socket and shows a passed timeout as EAGAIN.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return c;
  }
  throw ConnectionError("cannot connect to " + hostIn + " port " + port + ": " + lastError);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::move(other.fd_)),
      tls_(std::move(other.tls_)),
      sendTimeout_(other.sendTimeout_),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      eof_(other.eof_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (tls_) tls_->close();
    tls_ = std::move(other.tls_);
    fd_ = std::move(other.fd_);
    sendTimeout_ = other.sendTimeout_;
    buffer_ = std::move(other.buffer_);
    start_ = other.start_;
    eof_ = other.eof_;
  }
  return *this;
}

Connection::~Connection() {
  // Members are destroyed after this body, so the channel is gone before fd_ closes the
  // descriptor.
  if (tls_) tls_->close();
  tls_.reset();
}

// Returns true with timedOut set when nothing came in time, so callers must look at both results.
// False means end of stream, and stays so on later calls.
bool Connection::fill(Millis timeout, bool& timedOut) {
  timedOut = false;
  if (eof_) return false;
  if (!tls_ && !waitFor(fd_.get(), POLLIN, deadlineAfter(timeout))) {
    timedOut = true;
    return true;
  }
  // Drops consumed bytes at no cost when all are used, otherwise only past 64 KiB, so a run of
  // short lines does not move the rest each time.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > kReadChunk) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  // The buffer first grows by a full chunk and is then cut back to the bytes received, also on
  // timeout and failure, so filler never passes for data.
  size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  ssize_t n = 0;
  if (tls_) {
    std::optional<size_t> got;
    try {
      got = tls_->read(buffer_.data() + old, kReadChunk, deadlineAfter(timeout));
    } catch (...) {
      buffer_.resize(old);
      throw;
    }
    if (!got) {
      buffer_.resize(old);
      timedOut = true;
      return true;
    }
    n = static_cast<ssize_t>(*got);
  } else {
    n = retry([&] { return ::recv(fd_.get(), buffer_.data() + old, kReadChunk, 0); });
  }
  if (n < 0) {
    buffer_.resize(old);
    throw ConnectionError(systemError("connection failed"));
  }
  buffer_.resize(old + static_cast<size_t>(n));
  if (n == 0) eof_ = true;
  return n > 0;
}

bool Connection::lineBuffered() const { return buffer_.find('\n', start_) != std::string::npos; }

std::optional<std::string> Connection::readLine(Millis timeout) {
  auto deadline = deadlineAfter(timeout);
  size_t scanned = 0;  // bytes after start_ known to hold no LF (fill may move start_)
  for (;;) {
    size_t nl = buffer_.find('\n', start_ + scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The next round searches only new bytes: with 100 bytes and no LF, scanned is 100 and find
    // starts at start_ + 100.
    scanned = buffer_.size() - start_;
    if (scanned > kMaxLine) throw ConnectionError("the server sent an overlong line");
    bool timedOut = false;
    Millis left = deadline ? Millis(remaining(deadline)) : kForever;
    if (!fill(left, timedOut)) {
      // The stream ended inside a line: the rest is handed out once; the next call finds nothing
      // left and throws.
      if (start_ < buffer_.size()) {
        std::string line = buffer_.substr(start_);
        start_ = buffer_.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      throw ConnectionError("the server closed the connection");
    }
    // The partial line stays buffered, and the next call goes on with it.
    if (timedOut) return std::nullopt;
  }
}

bool Connection::waitReadable(Millis timeout) {
  if (start_ < buffer_.size() || eof_) return true;
  if (tls_) return tls_->waitReadable(deadlineAfter(timeout));
  return waitFor(fd_.get(), POLLIN, deadlineAfter(timeout));
}

void Connection::setSendTimeout(Millis timeout) {
  // Zero or less means no limit; the zeroed timeval says the same to the socket. 2500 ms gives 2 s
  // and 500000 us.
  sendTimeout_ = timeout.count() > 0 ? timeout : kForever;
  timeval tv{};
  if (timeout.count() > 0) {
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
  }
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Connection::send(std::string_view head, std::string_view body) {
  if (tls_) {
    // One record for a command line and a small body.
    if (!body.empty() && head.size() + body.size() <= 16 * 1024) {
      std::string joined = std::string(head) + std::string(body);
      tls_->write(joined.data(), joined.size(), sendTimeout_);
      return;
    }
    tls_->write(head.data(), head.size(), sendTimeout_);
    tls_->write(body.data(), body.size(), sendTimeout_);
    return;
  }
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(2 - first);
    ssize_t n = retry([&] { return ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw ConnectionError("the server accepted no data in time");
      throw ConnectionError(systemError("sending to the server failed"));
    }
    auto sent = static_cast<size_t>(n);
    // A send may stop anywhere: with a head of 10 bytes, a body of 100 and 30 sent, the head is
    // used up and the body goes on at offset 20.
    while (sent > 0 && first < 2) {
      size_t take = std::min(sent, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      sent -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
}

std::string Connection::readToEnd(Millis timeout, size_t limit) {
  auto deadline = deadlineAfter(timeout);
  for (;;) {
    // Tested again after each fill() that brought data, so the last chunk is covered before the
    // end is seen; exactly limit bytes still pass.
    if (buffer_.size() - start_ > limit) throw ConnectionError("the answer is too large");
    bool timedOut = false;
    Millis left = deadline ? Millis(remaining(deadline)) : kForever;
    if (!fill(left, timedOut)) break;
    if (timedOut) throw ConnectionError("no answer in time");
  }
  std::string all = buffer_.substr(start_);
  start_ = buffer_.size();
  return all;
}

}  // namespace ardclient
