// Reads the output of a child process line by line. Recording tools print
// progress with carriage returns and erase with backspaces, so a line ends
// at a newline, a carriage return or a backspace (see readLine).
#pragma once

#include <string>

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, valid until the next call, or nullptr when the input has
  // ended and nothing is left. With timeoutSeconds > 0 throws
  // TimeoutException when no data arrives within that time.
  const char* readLine(int timeoutSeconds = 0);
  // True when readLine can return without reading (a terminator or a full
  // buffer is already there).
  bool hasLine();

 private:
  static constexpr size_t kSize = 4096;
  int fd_;
  char input_[kSize];
  size_t count_ = 0;
  size_t scanned_ = 0;
  bool ended_ = false;
  std::string line_;      // accumulated across backspace-broken pieces
  std::string returned_;  // the text handed out by the last call
};
