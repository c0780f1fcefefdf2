/*
 * Splits a text using two copies: scan_ stays whole for searching, while tokens_ gets a NUL at
 * each token's end, so returned pointers stay readable while the tokenizer lives. Runs of
 * delimiters count as one, so no token is empty.
 */
#include "core/StringTokenizer.h"

#include <cstring>
#include <strings.h>

#include "core/Exception.h"

StringTokenizer::StringTokenizer(const char* text, const char* delimiters)
    : scan_(text ? text : ""), tokens_(scan_), delimiters_(delimiters ? delimiters : "") {}

const char* StringTokenizer::nextToken(const char* delimiters) {
  // A new set stays in force for later calls and for hasMoreTokens.
  if (delimiters && *delimiters) delimiters_ = delimiters;
  size_t pos = scan_.find_first_not_of(delimiters_, position_);
  if (pos == std::string::npos) {
    position_ = scan_.size();
    throw NoSuchElementException();
  }
  size_t end = scan_.find_first_of(delimiters_, pos);
  if (end == std::string::npos) end = scan_.size();
  // Stops on the delimiter, not after it: "a=b" read with "=" and then ";" gives "a" and "=b".
  position_ = end;
  if (end < tokens_.size()) tokens_[end] = '\0';
  return tokens_.c_str() + pos;
}

bool StringTokenizer::hasMoreTokens() const {
  return scan_.find_first_not_of(delimiters_, position_) != std::string::npos;
}

bool parseBoolean(const char* text) {
  std::string s = text ? text : "";
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  // Blank or null text becomes empty, matches no word and throws.
  s = (b == std::string::npos) ? "" : s.substr(b, e - b + 1);
  for (const char* t : {"1", "on", "true"})
    if (::strcasecmp(s.c_str(), t) == 0) return true;
  for (const char* f : {"0", "off", "false"})
    if (::strcasecmp(s.c_str(), f) == 0) return false;
  throw Exception("invalid boolean");
}
