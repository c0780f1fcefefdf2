// The thread of one accepted connection. On the TLS port it first makes
// the connection an encrypted one (TLSEntry). Then it waits up to ten
// seconds for the peer to speak: a browser sends its request at once (and
// a peer that closes at once counts as one), while the writing client
// waits for the greeting. Then it serves the connection to its end and
// closes it.
#pragma once

#include <memory>
#include <optional>

#include "core/Socket.h"
#include "core/Thread.h"

class TLSContext;

class ARDserver : public Thread {
 public:
  static constexpr int kSniffMilliseconds = 10000;

  // Owns the socket; destroying the thread object closes the connection.
  explicit ARDserver(std::unique_ptr<Socket> socket, int sniffMilliseconds = kSniffMilliseconds)
      : socket_(std::move(socket)), sniffMilliseconds_(sniffMilliseconds) {}

  // A connection of the TLS port, with the port's context at the moment
  // of the accept (null when it has none).
  struct TLSPort {
    std::shared_ptr<const TLSContext> context;
    int handshakeMilliseconds;
  };
  ARDserver(std::unique_ptr<Socket> socket, TLSPort tls, int sniffMilliseconds = kSniffMilliseconds)
      : socket_(std::move(socket)), sniffMilliseconds_(sniffMilliseconds), tls_(std::move(tls)) {}

  // Serves HTTP or the writing protocol; logs what escapes either.
  void run() override;

 private:
  void serve();

  std::unique_ptr<Socket> socket_;
  int sniffMilliseconds_;
  std::optional<TLSPort> tls_;
};
