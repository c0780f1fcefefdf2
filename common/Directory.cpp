/*
 * Lists directories through an owning stream; the two listing functions differ in whether a failed
 * open can be told from an empty directory.
 */
#include "common/Directory.h"

#include <cstring>

namespace sys {

Dir openDir(const std::string& path) { return Dir(::opendir(path.c_str())); }

std::optional<std::vector<std::string>> directoryEntries(const std::string& dir) {
  Dir d = openDir(dir);
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    // Copies the name at once, since the next readdir may overwrite the entry.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  return names;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  return directoryEntries(dir).value_or(std::vector<std::string>());
}

}  // namespace sys
