// The bytes of one connection as its readers and writers see them. This
// base class is the plain stream: the descriptor's bytes themselves.
// TLSStream derives from it and puts a TLS session in between, so that the
// input stream, the reply writer and the web server's writer work the same
// on either port.
//
// A stream borrows its descriptor (the Socket or the test owns it) and is
// used by one thread at a time: the connection thread.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  virtual ~SocketStream() = default;

  int fd() const { return fd_; }

  // Up to size bytes, waiting for at least one; 0 at the end of the
  // stream, -1 on an error or when the socket's receive time-out passed
  // (errno set).
  virtual ssize_t read(char* dest, size_t size);
  // Waits until bytes (or the end) can be read, at most ms milliseconds
  // (ms < 0: without limit): >0 readable, 0 time-out, <0 the wait failed.
  virtual int waitReadable(int ms);

  enum class Sent { kAll, kTimeout, kFailed };
  // Writes all bytes; gives up when the peer takes nothing for timeoutMs.
  virtual Sent writeAll(const char* data, size_t size, int timeoutMs);

  // Ends the sending direction in the stream's own way before the socket
  // is shut down (TLS: its closing alert). Plain streams have nothing to say.
  virtual void closeOrderly() {}

  // True when the descriptor's bytes are the stream's bytes, so that they
  // may be spliced straight from it.
  virtual bool raw() const { return true; }
  bool encrypted() const { return !raw(); }
  // The protocol as logs show it ("TLSv1.3"); empty for a plain stream.
  virtual std::string protocolName() const { return std::string(); }

 private:
  int fd_;
};
