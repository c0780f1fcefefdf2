// Replays captured tool output as the daemon's line reader splits it
// (newline, carriage return, backspace), so parser tests see exactly the
// lines a running tool would give them.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "common/Directory.h"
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

// The lines of text as the line reader gives them from a pipe.
inline std::vector<std::string> splitAsTheReaderDoes(const std::string& text) {
  std::vector<std::string> result;
  int fd = ::memfd_create("transcript", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd < 0) return result;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  LineReader reader(fd);
  while (const char* line = reader.readLine()) result.emplace_back(line);
  ::close(fd);
  return result;
}

// What a real tool printed, from tests/data/realtools/<name> (see its
// INDEX.md): the header ("# source: ...", "# exit status: 255", ...) and
// the output, split into lines as the daemon's line reader splits it.
struct Transcript {
  std::string name;
  std::map<std::string, std::string> header;
  std::string text;  // the output without the header
  std::vector<std::string> lines;
  int exitStatus = -1;  // -1 where the transcript does not say
};

inline std::string realtoolPath(const std::string& name) { return std::string(ARD_TEST_DATA) + "/realtools/" + name; }

inline Transcript transcript(const std::string& name) {
  Transcript t;
  t.name = name;
  std::ifstream in(realtoolPath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header && line.rfind("# ", 0) == 0) {
      size_t colon = line.find(": ");
      if (colon != std::string::npos) t.header[line.substr(2, colon - 2)] = line.substr(colon + 2);
      continue;
    }
    header = false;
    t.text += line + "\n";
  }
  if (auto it = t.header.find("exit status"); it != t.header.end()) t.exitStatus = std::atoi(it->second.c_str());
  t.lines = splitAsTheReaderDoes(t.text);
  return t;
}

// Every transcript, as "tool/name.txt", sorted.
inline std::vector<std::string> allTranscripts() {
  std::vector<std::string> names;
  std::string root = std::string(ARD_TEST_DATA) + "/realtools";
  for (const std::string& tool : sys::entriesOf(root)) {
    if (tool[0] == '.') continue;
    for (const std::string& file : sys::entriesOf(root + "/" + tool)) {
      if (file.size() > 4 && file.compare(file.size() - 4, 4, ".txt") == 0) names.push_back(tool + "/" + file);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace capture
