// The lab's plain text files: one "key=value" per line, in order; a key
// may repeat (the tracks of a disc). Lines starting with "#" are comments.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class KeyValue {
 public:
  static KeyValue parse(const std::string& text);
  // Reads the file; a missing file gives an empty set.
  static KeyValue load(const std::string& path);
  // Writes the file atomically.
  void save(const std::string& path) const;
  std::string text() const;

  // The first value of key, if any.
  std::optional<std::string> get(const std::string& key) const;
  std::string get(const std::string& key, const std::string& fallback) const;
  // Integer value; fallback when missing or not a whole number.
  long getLong(const std::string& key, long fallback) const;
  std::vector<std::string> all(const std::string& key) const;

  // Replaces every line of key with one line.
  void set(const std::string& key, const std::string& value);
  void add(const std::string& key, const std::string& value);
  void remove(const std::string& key);

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Strict decimal parse of a whole string; nullopt on anything else.
std::optional<long> parseLong(const std::string& text);

}  // namespace sim
