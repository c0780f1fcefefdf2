/*
 * Takes protocol lines apart and reads words and numbers out of their texts, with the parsers
 * reporting bad input as an empty optional instead of throwing.
 */
#include "Reply.h"

#include <charconv>

namespace ardclient {

// "HINT rank 2" followed by CR LF gives the code "HINT" and the text "rank 2". Further blanks stay
// in the text, and a leading blank gives an empty code.
Line parseLine(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  size_t blank = raw.find(' ');
  if (blank == std::string_view::npos) return {std::string(raw), ""};
  return {std::string(raw.substr(0, blank)), std::string(raw.substr(blank + 1))};
}

std::vector<std::string> Reply::texts(std::string_view code) const {
  std::vector<std::string> out;
  for (const Line& line : lines)
    if (line.code == code) out.push_back(line.text);
  return out;
}

// A hint must have exactly two words to count. The first one with this key decides: if its number
// does not parse, later lines are not tried.
std::optional<long long> Reply::hintNumber(std::string_view key) const {
  for (const Line& line : lines) {
    if (line.code != "HINT") continue;
    std::vector<std::string> words = splitWords(line.text);
    if (words.size() == 2 && words[0] == key) return parseInteger(words[1]);
  }
  return std::nullopt;
}

std::optional<long long> parseInteger(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing characters, as in "12x", and numbers too large for long long; from_chars
  // takes no leading "+" either.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace ardclient
