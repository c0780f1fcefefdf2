// One TCP connection with a line reader and a gathering writer.
//
// Owned by one thread; not thread-safe. The descriptor is close-on-exec
// and closed by the destructor. Sends use MSG_NOSIGNAL, so a server that
// goes away gives a ConnectionError and never a SIGPIPE.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/Sys.h"

namespace ardclient {

using Millis = std::chrono::milliseconds;
// A negative timeout waits for ever.
inline constexpr Millis kForever{-1};

class Connection {
 public:
  // Resolves host (a name, an IPv4 or an IPv6 address; "[::1]" allowed)
  // and connects to the first address that accepts within the timeout.
  // Throws ConnectionError naming host, port and the reason.
  static Connection open(const std::string& host, const std::string& port, Millis timeout);

  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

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

 private:
  explicit Connection(int fd) : fd_(fd) {}
  // Reads what is available into the buffer; false at end of stream.
  bool fill(Millis timeout, bool& timedOut);

  sys::Fd fd_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
  bool eof_ = false;
};

}  // namespace ardclient
