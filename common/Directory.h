// The owner of a directory stream, so that no caller pairs opendir with
// closedir by hand, and the one loop that lists a directory.
#pragma once

#include <dirent.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sys {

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
