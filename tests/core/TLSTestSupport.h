// TLS for the unit tests: a certificate made for the test, and a socket
// pair whose one end is the server's TLSStream and whose other end is a
// plain OpenSSL client (blocking, the test's own thread).
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/Certificate.h"
#include "core/Files.h"
#include "core/Sys.h"
#include "core/TLSContext.h"
#include "core/TLSStream.h"

namespace tlstest {

// A temporary folder with a self-signed certificate and key for
// "localhost" and 127.0.0.1; removed at the end.
class Certificate {
 public:
  explicit Certificate(const certificate::SelfSigned& request = {{"localhost", "127.0.0.1"}, 30, 0}) {
    char pattern[] = "/tmp/ardtls-XXXXXX";
    if (::mkdtemp(pattern)) dir_ = pattern;
    certificate::createSelfSigned(request, certificateFile(), keyFile());
  }
  ~Certificate() {
    if (!dir_.empty()) removeTree(dir_);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const std::string& dir() const { return dir_; }
  std::string certificateFile() const { return dir_ + "/certificate.pem"; }
  std::string keyFile() const { return dir_ + "/key.pem"; }
  std::shared_ptr<TLSContext> context() const { return TLSContext::load(certificateFile(), keyFile()); }

 private:
  std::string dir_;
};

// A blocking OpenSSL client over one end of a socket pair.
class Client {
 public:
  explicit Client(int fd, int maxVersion = 0) : ctx_(SSL_CTX_new(TLS_client_method())) {
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect() { return SSL_connect(ssl_) == 1; }
  bool write(const std::string& text) {
    size_t n = 0;
    return SSL_write_ex(ssl_, text.data(), text.size(), &n) == 1 && n == text.size();
  }
  // Everything until the server closes (or its alert).
  std::string readAll() {
    std::string text;
    char buf[16384];
    for (size_t n = 0; SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1;) text.append(buf, n);
    ERR_clear_error();
    return text;
  }
  std::string readLine() {
    std::string line;
    char c;
    for (size_t n = 0; SSL_read_ex(ssl_, &c, 1, &n) == 1 && c != '\n';) line += c;
    ERR_clear_error();
    return line;
  }
  void closeNotify() { SSL_shutdown(ssl_); }
  SSL* ssl() { return ssl_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
};

// A connected socket pair: server() is the daemon's side, client the
// test's. handshake() runs both halves at once.
class Pair {
 public:
  explicit Pair(std::shared_ptr<const TLSContext> context, int clientMaxVersion = 0) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    server_ = std::make_unique<TLSStream>(fds_[0], std::move(context));
    client_ = std::make_unique<Client>(fds_[1], clientMaxVersion);
  }
  ~Pair() {
    server_.reset();
    client_.reset();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // The server's failure text (empty: the handshake succeeded).
  std::string handshake(int timeoutMs = 5000) {
    bool connected = false;
    std::thread peer([&] { connected = client_->connect(); });
    std::string failure = server_->accept(timeoutMs);
    peer.join();
    if (failure.empty() && !connected) return "the client failed";
    return failure;
  }

  TLSStream& server() { return *server_; }
  Client& client() { return *client_; }
  int serverFd() const { return fds_[0]; }
  int clientFd() const { return fds_[1]; }
  void closeClient() {
    client_.reset();
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<TLSStream> server_;
  std::unique_ptr<Client> client_;
};

// A listening socket on a free loopback port.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  // A client socket connected to it.
  sys::Fd connect() const {
    sys::Fd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::connect(out.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return out;
  }
  sys::Fd accept() const { return sys::Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  sys::Fd fd_;
  int port_ = 0;
};

inline long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tlstest
