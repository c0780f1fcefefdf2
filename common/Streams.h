// Owners of stdio streams and directory streams, so that no caller pairs
// fopen with fclose or opendir with closedir by hand, and the one loop
// that lists a directory.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sys {

struct StreamCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
// Owner of a stdio stream; closes it when destroyed.
using File = std::unique_ptr<std::FILE, StreamCloser>;

// fopen(3) with close-on-exec: "e" is added to mode when it is not there.
// Empty on failure, errno set.
File openStream(const std::string& path, const char* mode);

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
// Owner of a directory stream; closes it when destroyed.
using Dir = std::unique_ptr<DIR, DirCloser>;

// opendir(3), which opens close-on-exec; empty on failure, errno set.
Dir openDir(const std::string& path);

// The names in dir other than "." and "..", in the order readdir gives
// them; nothing when it cannot be opened (errno set).
std::optional<std::vector<std::string>> directoryEntries(const std::string& dir);
// The same, empty when dir cannot be read.
std::vector<std::string> entriesOf(const std::string& dir);

}  // namespace sys
