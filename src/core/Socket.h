// TCP/IPv4 listening and accepted sockets.
#pragma once

#include <functional>
#include <memory>

#include "core/InputStream.h"
#include "core/String.h"

class Socket {
 public:
  // Takes ownership of an accepted descriptor.
  explicit Socket(int fd);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // The orderly close: shut down sending, drain what the peer still sends
  // until it closes, for at most drainSeconds in all and at most
  // kMaxDrainBytes, then close.
  ~Socket();
  static constexpr size_t kMaxDrainBytes = 1 << 20;

  InputStream& getInputStream() { return *in_; }
  int getFd() const { return fd_; }
  // The peer's dotted IPv4 address, or "unknown".
  const String& getPeerName();
  void setDrainSeconds(int seconds) { drainSeconds_ = seconds; }
  int drainSeconds() const { return drainSeconds_; }

 private:
  int fd_;
  std::unique_ptr<InputStream> in_;
  String peerName_{"unknown"};
  int drainSeconds_ = 10;
};

class ServerSocket {
 public:
  // Binds to port on the platform bind address. A port in use is tried
  // again once a second, up to attempts times in all; onBusy (when given)
  // hears of the first refusal, before the retries. Throws "socket()
  // failed", "cannot bind socket to port N" (after the last attempt, or at
  // once with ": " and the reason when the port cannot be had at all) or
  // "listen() failed".
  using BusyReport = std::function<void(int port, int attempts)>;
  explicit ServerSocket(int port, int attempts = 600, const BusyReport& onBusy = {});
  // Connections the kernel queues before accept (its own limit caps it).
  static constexpr int kBacklog = 4096;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;
  ~ServerSocket();

  // Waits for a connection; throws "accept() failed on port N".
  std::unique_ptr<Socket> accept();
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int port_;
  int fd_;
};
