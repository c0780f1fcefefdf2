// A growable character buffer. Characters are bytes; charAt returns them
// sign-extended (bytes 128..255 read as -128..-1). Index errors throw an
// Exception whose message names the indices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class StringBuffer {
 public:
  explicit StringBuffer(int capacity = 16, int increment = 16);
  StringBuffer(const char* text);  // NOLINT: built from C text everywhere
  explicit StringBuffer(std::string_view text);
  StringBuffer(const StringBuffer& other);
  StringBuffer(StringBuffer&& other) noexcept;
  StringBuffer& operator=(const StringBuffer& other);
  StringBuffer& operator=(StringBuffer&& other) noexcept;
  ~StringBuffer();

  int length() const { return static_cast<int>(chars_.size()); }
  int capacity() const { return capacity_; }
  int charAt(int index) const;
  void setCharAt(int index, int c);

  void insert(int index, char c);
  void insert(int index, long long number);
  void insert(int index, int number) { insert(index, static_cast<long long>(number)); }
  void insert(int index, const char* text);
  void insert(int index, const char* text, int offset, int count);
  void append(char c) { insert(length(), c); }
  void append(long long number) { insert(length(), number); }
  void append(int number) { insert(length(), number); }
  void append(const char* text) { insert(length(), text); }
  void append(std::string_view text);

  // Deletes [start, end); an end beyond the length cuts to start.
  void remove(int start, int end);
  void ensureCapacity(int n);

  bool equals(const char* text) const;
  bool equalsIgnoreCase(const char* text) const;
  bool startsWith(const char* text) const;
  bool endsWith(const char* text) const;
  int indexOf(const char* text, int from = 0) const;
  int lastIndexOf(const char* text) const;

  StringBuffer substring(int begin, int end) const;
  StringBuffer toLowerCase() const;

  const std::string& bytes() const { return chars_; }

  // Diagnostic counters, shown on the status page.
  static long createdCount();
  static long existingCount();
  // Where the "StringBuffer: no = ..." report goes (none until set).
  static void setReporter(void (*report)(const char* line));

 private:
  void counted();
  void grow(size_t more);

  std::string chars_;
  int capacity_;
  int increment_;
};
