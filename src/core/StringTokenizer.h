// Splits a text into tokens at any of a set of delimiter characters.
// Tokens point into the tokenizer's own copy and live as long as it does.
#pragma once

#include <string>

class StringTokenizer {
 public:
  StringTokenizer(const char* text, const char* delimiters);

  // The next token; a non-empty argument replaces the delimiter set first.
  // Throws NoSuchElementException when no token is left.
  const char* nextToken(const char* delimiters = "");
  // Whether nextToken would return a token (with the current delimiters).
  bool hasMoreTokens() const;

 private:
  std::string scan_;
  std::string tokens_;
  std::string delimiters_;
  size_t position_ = 0;
};

// "1", "on", "true" and "0", "off", "false" in any case, blanks and tabs
// around ignored; anything else throws Exception("invalid boolean").
bool parseBoolean(const char* text);
