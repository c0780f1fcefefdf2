// One TCP connection, plain or TLS, with a line reader and a gathering
// writer.
//
// Owned by one thread; not thread-safe. The descriptor is close-on-exec
// and closed by the destructor. Sends use MSG_NOSIGNAL (TLS: SIGPIPE is
// held back), so a server that goes away gives a ConnectionError and never
// a SIGPIPE.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Tls.h"
#include "Wait.h"

namespace ardclient {

class Connection {
 public:
  // Resolves host (a name, an IPv4 or an IPv6 address; "[::1]" allowed)
  // and connects to the first address that accepts within the timeout;
  // with tls, the TLS handshake and the check of the server's certificate
  // follow (see Tls.h) within the same timeout. Throws ConnectionError
  // naming host, port and the reason (LocalError for local TLS files).
  static Connection open(const std::string& host, const std::string& port, Millis timeout,
                         const TlsOptions* tls = nullptr);

  // The TLS session says goodbye on the descriptor before it is closed.
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One line without its LF (and CR), or nullopt when no complete line
  // came within the timeout. Throws ConnectionError when the stream ends
  // (a last line without LF is still returned once) or fails.
  std::optional<std::string> readLine(Millis timeout);
  // True when a complete line is already buffered.
  bool lineBuffered() const;
  // True when bytes are buffered or arrive within the timeout.
  bool waitReadable(Millis timeout);

  // Sends head and then body, gathered into as few segments as the kernel
  // allows. The send timeout bounds how long the peer may accept nothing.
  void send(std::string_view head, std::string_view body = {});
  void setSendTimeout(Millis timeout);

  // Reads until the peer closes; at most limit bytes.
  std::string readToEnd(Millis timeout, size_t limit);

  int fd() const { return fd_.get(); }
  // The TLS session, or null on a plain connection.
  const TlsChannel* tls() const { return tls_.get(); }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  // Reads what is available into the buffer; false at end of stream.
  bool fill(Millis timeout, bool& timedOut);

  sys::Fd fd_;
  std::unique_ptr<TlsChannel> tls_;
  Millis sendTimeout_ = kForever;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
  bool eof_ = false;
};

}  // namespace ardclient
