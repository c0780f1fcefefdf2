/*
 * Settles what a token is from the first byte that is not skipped, then peeks before taking each
 * further byte of a word.
 */
#include "web/HTTPTokenizer.h"

#include "core/InputStream.h"

int HTTPTokenizer::peek() {
  in_.mark(1);
  int c = in_.read();
  if (c >= 0) in_.reset();
  return c;
}

int HTTPTokenizer::next() {
  word_.clear();
  for (;;) {
    int c = in_.read();
    if (c < 0) return last_ = kEnd;
    if (c == '\r') {
      if (peek() == '\n') in_.read();
      return last_ = kEndOfLine;
    }
    if (c == '\n') return last_ = kEndOfLine;
    if (c <= ' ') continue;
    if (c == ':' || c == ',') {
      word_ += static_cast<char>(c);
      return last_ = kWord;
    }
    word_ += static_cast<char>(c);
    break;
  }
  while (word_.size() < kMaxWord) {
    // Only looked at: in "Host: a" the colon must stay in the stream to become the next word.
    int c = peek();
    if (c < 0) return last_ = kEnd;
    if (c <= ' ' || c == ':' || c == ',') break;
    in_.read();
    word_ += static_cast<char>(c);
  }
  return last_ = kWord;
}
