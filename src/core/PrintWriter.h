// Writes bytes to a descriptor of its own (a duplicate), with a time-out
// against peers that stop reading. Nothing is buffered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class String;
class StringBuffer;

class PrintWriter {
 public:
  // Duplicates fd; throws Exception("PrintWriter::PrintWriter: dup ...").
  explicit PrintWriter(int fd, int timeoutSeconds = 60);
  PrintWriter(PrintWriter&& other) noexcept;
  PrintWriter(const PrintWriter&) = delete;
  PrintWriter& operator=(const PrintWriter&) = delete;
  ~PrintWriter();

  // Throws TimeoutException when the descriptor stays unwritable for
  // the time-out; other write errors are logged on the channel
  // "PrintWriter::write" and end the write. Returns whether all was written.
  bool write(const char* bytes, size_t offset, size_t count);
  bool write(std::string_view text) { return write(text.data(), 0, text.size()); }
  bool write(const std::string& text) { return write(text.data(), 0, text.size()); }
  bool write(const char* text);
  bool write(const String& text);
  bool write(const StringBuffer& text);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
  int timeoutSeconds_;
};
