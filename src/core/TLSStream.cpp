#include "core/TLSStream.h"

#include <cerrno>
#include <chrono>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/Sys.h"

namespace {

using Clock = std::chrono::steady_clock;

// The socket BIO of OpenSSL, but writing with send(MSG_NOSIGNAL): a peer
// gone away gives EPIPE, never a SIGPIPE, in any process.
int sendQuietly(BIO* bio, const char* data, size_t size, size_t* written) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  ssize_t n = sys::retry([&] { return ::send(fd, data, size, MSG_NOSIGNAL); });
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
  return 0;
}

const BIO_METHOD* quietSocketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket, no SIGPIPE");
    BIO_meth_set_write_ex(m, sendQuietly);
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

TLSStream::TLSStream(int fd, std::shared_ptr<const TLSContext> context)
    : SocketStream(fd), context_(std::move(context)), ssl_(SSL_new(context_->get())) {
  sys::setNonBlocking(fd, true);
  if (!ssl_) return;
  BIO* bio = BIO_new(quietSocketMethod());
  if (!bio) return;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
}

TLSStream::~TLSStream() { SSL_free(ssl_); }

std::string TLSStream::accept(int timeoutMs) {
  if (!ssl_) return "cannot set up TLS: " + certificate::openSSLErrors();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_accept(ssl_);
    if (rc == 1) {
      established_ = true;
      // Once established: most clients just close, and the stop shuts
      // down the receiving side; either end of the input must leave the
      // session able to send the last reply ("server is stopping"), as a
      // plain socket can.
      SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
      return std::string();
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int ready = sys::waitFd(fd(), err == SSL_ERROR_WANT_WRITE, msUntil(deadline));
      if (ready > 0) continue;
      failed_ = true;
      if (ready == 0) return "no handshake within " + std::to_string((timeoutMs + 999) / 1000) + " s";
      return "poll: " + sys::errorText(errno);
    }
    failed_ = true;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return errno == 0 ? "the peer closed the connection" : sys::errorText(errno);
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return "the peer closed the connection";
    }
    return certificate::openSSLErrors();
  }
}

int TLSStream::receiveTimeoutMs() const {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
  long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return ms <= 0 ? -1 : static_cast<int>(ms);
}

ssize_t TLSStream::read(char* dest, size_t size) {
  if (failed_ || !established_) {
    errno = EIO;
    return -1;
  }
  if (size == 0) return 0;
  size_t total = 0;
  for (;;) {
    size_t got = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_, dest + total, size - total, &got);
    if (rc == 1) {
      // A read gives one record at most: take what else has come, so
      // that an upload reaches its file in large pieces.
      total += got;
      if (total < size) continue;
      return static_cast<ssize_t>(total);
    }
    if (total > 0) {
      // Whatever stopped it (nothing more yet, the end, an error) is
      // met again by the next read.
      ERR_clear_error();
      return static_cast<ssize_t>(total);
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int ready = sys::waitFd(fd(), err == SSL_ERROR_WANT_WRITE, receiveTimeoutMs());
      if (ready > 0) continue;
      if (ready == 0) errno = EAGAIN;
      return -1;
    }
    failed_ = true;
    // A peer that just closes (most do, without the closing alert) ends
    // the stream as it would a plain one; what the protocol or HTTP
    // expected and did not get shows there.
    int saved = errno;
    bool justClosed = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && saved == 0;
    bool unexpectedEof = ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    ERR_clear_error();
    if (justClosed || unexpectedEof) return 0;
    errno = saved != 0 ? saved : EIO;
    return -1;
  }
}

int TLSStream::waitReadable(int ms) {
  if (failed_ || !established_) return 1;  // reads end at once
  auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    char c;
    size_t got = 0;
    ERR_clear_error();
    int rc = SSL_peek_ex(ssl_, &c, 1, &got);
    if (rc == 1) return 1;
    int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return 1;  // the end or an error: the next read says which
    }
    int ready = sys::waitFd(fd(), err == SSL_ERROR_WANT_WRITE, ms < 0 ? -1 : msUntil(deadline));
    if (ready <= 0) return ready;
  }
}

SocketStream::Sent TLSStream::writeAll(const char* data, size_t size, int timeoutMs) {
  if (failed_ || !established_) return Sent::kFailed;
  while (size > 0) {
    size_t n = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_, data, size, &n);
    if (rc == 1) {
      data += n;
      size -= n;
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Retried with the same bytes, as OpenSSL requires.
      int ready = sys::waitFd(fd(), err == SSL_ERROR_WANT_WRITE, timeoutMs);
      if (ready > 0) continue;
      return ready == 0 ? Sent::kTimeout : Sent::kFailed;
    }
    failed_ = true;
    ERR_clear_error();
    return Sent::kFailed;
  }
  return Sent::kAll;
}

void TLSStream::closeOrderly() {
  if (failed_ || !established_) return;
  ERR_clear_error();
  int rc = SSL_shutdown(ssl_);
  if (rc < 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_WRITE && sys::waitFd(fd(), true, 1000) > 0)
    SSL_shutdown(ssl_);
  ERR_clear_error();
  failed_ = true;  // nothing more goes out
}

std::string TLSStream::protocolName() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::string TLSStream::cipherName() const {
  const char* name = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
  return name ? name : "";
}
