// The thread of one accepted connection. It waits up to ten seconds for
// the peer to speak: a browser sends its request at once (and a peer that
// closes at once counts as one), while the writing client waits for the
// greeting. Then it serves the connection to its end and closes it.
#pragma once

#include <memory>

#include "core/Socket.h"
#include "core/Thread.h"

class ARDserver : public Thread {
 public:
  static constexpr int kSniffMilliseconds = 10000;

  // Owns the socket; destroying the thread object closes the connection.
  explicit ARDserver(std::unique_ptr<Socket> socket, int sniffMilliseconds = kSniffMilliseconds)
      : socket_(std::move(socket)), sniffMilliseconds_(sniffMilliseconds) {}

  // Serves HTTP or the writing protocol; logs what escapes either.
  void run() override;

 private:
  void serve();

  std::unique_ptr<Socket> socket_;
  int sniffMilliseconds_;
};
