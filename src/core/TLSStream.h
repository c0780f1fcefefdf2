// The server side of one TLS connection over an accepted socket: the
// handshake under a time-out, then the stream's reads and writes through
// the session. The descriptor is switched to non-blocking mode; every wait
// is a poll with a bound, so that no peer holds the connection thread
// longer than the time-outs allow:
// - the handshake: the time-out given to accept;
// - reads: the socket's receive time-out (SO_RCVTIMEO, as the web server
//   sets it; none means without limit), as for a plain socket;
// - writes: the time-out given to writeAll.
//
// Used by the connection thread only. The session keeps its context alive,
// so a context replaced meanwhile does not affect it.
#pragma once

#include <memory>
#include <string>

#include "core/SocketStream.h"
#include "core/TLSContext.h"

typedef struct ssl_st SSL;

class TLSStream : public SocketStream {
 public:
  TLSStream(int fd, std::shared_ptr<const TLSContext> context);
  ~TLSStream() override;

  // The handshake, within timeoutMs. Empty when it succeeded, else why it
  // failed ("no handshake within 10 s", "wrong version number", ...).
  std::string accept(int timeoutMs);

  ssize_t read(char* dest, size_t size) override;
  // Data or an end decoded ahead counts; records that carry no data (a key
  // update, a ticket) do not.
  int waitReadable(int ms) override;
  Sent writeAll(const char* data, size_t size, int timeoutMs) override;
  // Sends the closing alert when the session is still sound.
  void closeOrderly() override;
  bool raw() const override { return false; }
  std::string protocolName() const override;
  // The negotiated cipher suite ("TLS_AES_256_GCM_SHA384").
  std::string cipherName() const;

 private:
  // The socket's receive time-out in milliseconds, -1 for none.
  int receiveTimeoutMs() const;

  std::shared_ptr<const TLSContext> context_;
  SSL* ssl_;
  bool established_ = false;
  bool failed_ = false;  // after a fatal error the session must not be used again
};
