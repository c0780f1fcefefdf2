// A scripted server on a loopback port for the client's tests: it accepts
// one connection and runs the script on it in a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fake {

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  void line(const std::string& text) { send(text + "\n"); }
  // The next line without its LF; "" at the end of the stream or after
  // the timeout (closed() tells which).
  std::string readLine(int timeoutMs = 5000) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (!fill(timeoutMs)) return "";
    }
  }
  // Exactly n raw bytes (fewer at the end of the stream).
  std::string readBytes(size_t n, int timeoutMs = 5000) {
    while (buffer_.size() < n)
      if (!fill(timeoutMs)) break;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }
  bool closed() const { return closed_; }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

class Server {
 public:
  using Script = std::function<void(Peer&)>;
  // ipv6: listen on ::1 instead of 127.0.0.1 (ok() is false when the
  // machine has no IPv6 loopback).
  explicit Server(Script script, bool ipv6 = false) : Server(std::vector<Script>{std::move(script)}, ipv6) {}
  // One script per connection, in the order they come; each runs in a
  // thread of its own, so a client may hold one while it opens the next.
  explicit Server(std::vector<Script> scripts, bool ipv6 = false) {
    if (ipv6) {
      listen_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      listen(listen_, 4);
      socklen_t len = sizeof a;
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      listen(listen_, 4);
      socklen_t len = sizeof a;
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    if (!ok_) return;
    acceptor_ = std::thread([this, scripts = std::move(scripts)] {
      for (const Script& script : scripts) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        workers_.emplace_back([fd, script] {
          Peer peer(fd);
          script(peer);
        });
      }
    });
  }
  ~Server() {
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listen_);
  }
  std::string port() const { return std::to_string(port_); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // written by the acceptor, joined after it
};

// The greeting of a server with these capability lines.
inline void greet(Peer& p, const std::vector<std::string>& hints = {"maxSpeed 8"}) {
  p.line("INFO ARDserver Pro 2.6.5b");
  for (const std::string& h : hints) p.line("HINT " + h);
  p.line("OK connected");
}

}  // namespace fake
