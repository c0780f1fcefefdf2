// Replays captured tool output as the daemon's line reader splits it
// (newline, carriage return, backspace), so parser tests see exactly the
// lines a running tool would give them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/LineReader.h"
#include "core/String.h"

inline std::ostream& operator<<(std::ostream& os, const String& s) { return os << '"' << s.str() << '"'; }

namespace capture {

inline std::string dataPath(const std::string& name) { return std::string(ARD_TEST_DATA) + "/recording/" + name; }

inline std::vector<std::string> lines(const std::string& name) {
  std::vector<std::string> result;
  int fd = ::open(dataPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << name;
  if (fd < 0) return result;
  LineReader reader(fd);
  while (const char* line = reader.readLine()) result.emplace_back(line);
  ::close(fd);
  return result;
}

}  // namespace capture
