// Splits an HTTP request head into words and line ends, reading the
// connection's stream one byte at a time so that nothing after the head
// (a posted body) is taken from the stream.
#pragma once

#include <string>

class InputStream;

class HTTPTokenizer {
 public:
  enum Token { kEnd = 0, kEndOfLine = 1, kWord = 3 };
  static constexpr size_t kMaxWord = 1024;

  explicit HTTPTokenizer(InputStream& in) : in_(in) {}

  // The next token. CR, LF and CR LF end a line; other bytes up to 32 are
  // skipped; ":" and "," end a word and stand alone as one-character
  // words; a word is at most kMaxWord bytes (a longer run goes on as the
  // next word). The end of the stream, also inside a word, gives kEnd.
  int next();
  const std::string& word() const { return word_; }
  int last() const { return last_; }

 private:
  // Reads one byte, or gives back the byte just read (mark and reset of
  // the stream, so the byte stays there for whoever reads next).
  int peek();

  InputStream& in_;
  std::string word_;
  int last_ = kEnd;
};
