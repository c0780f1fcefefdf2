// Buffered byte input over a descriptor it does not own, or over a socket
// stream (plain or TLS) it does not own, with mark and reset (used to
// sniff and parse HTTP) and bulk reads for uploads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class SocketStream;

class InputStream {
 public:
  explicit InputStream(int fd, int capacity = 4096);
  // Reads through source, which must outlive the input stream.
  explicit InputStream(SocketStream& source, int capacity = 4096);
  ~InputStream();

  // The next byte 0..255, or -1 at the end of the stream or on error.
  int read();
  // Up to size bytes, buffered bytes first; 0 at the end, -1 on error.
  ssize_t read(char* dest, size_t size);
  // True when a byte can be read without blocking within ms milliseconds;
  // the end of the stream and a failed wait count as readable.
  bool available(int ms) { return waitReadable(ms) != 0; }
  // The same as a number: >0 readable, 0 time-out, <0 the wait failed.
  int waitReadable(int ms);
  // Bytes in this stream's own buffer.
  bool hasBuffered() const { return position_ < limit_; }
  // True when the descriptor's bytes are the stream's bytes (no TLS in
  // between), so that they may be spliced from fd() directly.
  bool spliceable() const;
  void mark(int readLimit);
  // Back to the mark; returns how far the position moved back (0 if none).
  int reset();
  // Reads one line of at most maxChars characters, newline included (as
  // fgets does); false at the end of the stream when nothing was read.
  bool readLine(std::string& line, size_t maxChars);
  int fd() const { return fd_; }

  // Hands out the bytes taken in but not read yet; the stream forgets them
  // and its mark.
  std::string takeBuffered();
  // Puts bytes in front of what is still to be read (bytes that another
  // reader of the same descriptor took in); drops the mark.
  void pushBack(std::string_view bytes);

  // Time limits for the reads that have to wait for the descriptor
  // (buffered bytes are always delivered). A read that would wait past the
  // deadline, or longer than the idle limit for its next bytes, ends as
  // the end of the stream does and sets timedOut(). Both stay until
  // changed; nothing and 0 mean no limit.
  using Clock = std::chrono::steady_clock;
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  void setIdleLimit(int ms) { idleLimitMs_ = ms; }
  bool timedOut() const { return timedOut_; }
  void clearTimedOut() { timedOut_ = false; }

 private:
  bool fill();
  ssize_t readSource(char* dest, size_t size);
  // Waits for the stream under the limits; false (timedOut_ set) when
  // one of them ran out first.
  bool waitForBytes();

  std::unique_ptr<SocketStream> own_;  // the plain stream of a bare descriptor
  SocketStream* source_;
  int fd_;
  std::vector<char> buffer_;
  int limit_ = 0;
  int position_ = 0;
  int mark_ = -1;
  int readLimit_ = 0;
  std::optional<Clock::time_point> deadline_;
  int idleLimitMs_ = 0;
  bool timedOut_ = false;
};
