// The owner of a stdio stream, so that no caller pairs fopen with fclose by
// hand.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace sys {

struct StreamCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
// Owner of a stdio stream; closes it when destroyed.
using File = std::unique_ptr<std::FILE, StreamCloser>;

// fopen(3) with close-on-exec: "e" is added to mode when it is not there.
// Empty on failure, errno set.
File openStream(const std::string& path, const char* mode);

}  // namespace sys
