/*
 * Turns "key=value" text into an ordered list of pairs and back. Lookups scan that list from the
 * front, so the first of several equal keys wins. Parsing drops comments and lines without a key,
 * so loading a file and saving it again loses them.
 */
#include "KeyValue.h"

#include <cerrno>
#include <cstdlib>

#include "Sys.h"

namespace sim {

// At most 18 characters are accepted, which fits a 64-bit long, so strtol cannot overflow there. A
// lone "-" is refused, as are blanks and a leading "+".
std::optional<long> parseLong(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return std::strtol(text.c_str(), nullptr, 10);
}

KeyValue KeyValue::parse(const std::string& text) {
  KeyValue kv;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c". Nothing is trimmed.
    kv.lines_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return kv;
}

KeyValue KeyValue::load(const std::string& path) {
  std::string text;
  if (!readFileIf(path, text)) return {};
  return parse(text);
}

std::string KeyValue::text() const {
  std::string s;
  for (const auto& [k, v] : lines_) s += k + "=" + v + "\n";
  return s;
}

void KeyValue::save(const std::string& path) const { writeFileAtomic(path, text()); }

std::optional<std::string> KeyValue::get(const std::string& key) const {
  for (const auto& [k, v] : lines_)
    if (k == key) return v;
  return std::nullopt;
}

std::string KeyValue::get(const std::string& key, const std::string& fallback) const {
  auto v = get(key);
  return v ? *v : fallback;
}

long KeyValue::getLong(const std::string& key, long fallback) const {
  auto v = get(key);
  if (!v) return fallback;
  auto n = parseLong(*v);
  return n ? *n : fallback;
}

std::vector<std::string> KeyValue::all(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : lines_)
    if (k == key) values.push_back(v);
  return values;
}

void KeyValue::set(const std::string& key, const std::string& value) {
  // The old lines go first and the new one is appended, so a key that is set again moves to the
  // end.
  remove(key);
  lines_.emplace_back(key, value);
}

void KeyValue::add(const std::string& key, const std::string& value) { lines_.emplace_back(key, value); }

void KeyValue::remove(const std::string& key) {
  std::erase_if(lines_, [&](const auto& line) { return line.first == key; });
}

}  // namespace sim
