// Test support of the helpers' tests, over the tree's shared test support
// (tests/support): temporary folders, files, and running a program without
// a shell, its standard output and error captured as lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ChildProcess.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace helpertest {

// A fresh folder below the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir : public testsupport::TempTree {
 public:
  TempDir() : TempTree("ardhelpers") {}
};

struct Result {
  int exitCode = -1;  // the exit status, or -1 when ended by a signal
  int signal = 0;     // the signal that ended it
  std::vector<std::string> lines;

  std::string text() const;
  // Lines beginning with `prefix`.
  std::vector<std::string> linesStarting(const std::string& prefix) const;
  bool has(const std::string& fragment) const;
};

struct Options {
  std::vector<std::string> env;  // "NAME=value" added to (or replacing in) ours
  std::optional<uid_t> asUser;   // run with this user and group id (tests run as root)
  std::chrono::seconds timeout{60};
};

// Runs argv[0] with the arguments and waits for it; kills it at the time-out.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// A started program, killed and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Options& options = {});

  pid_t pid() const { return m_child.pid(); }
  // The next line, or nothing at the end of output or after `wait`.
  std::optional<std::string> readLine(std::chrono::milliseconds wait) { return m_child.readLine(wait); }
  // Waits for the end and reads the rest of the output; kills the program
  // when `wait` passes first.
  Result finish(std::chrono::milliseconds wait);

 private:
  testsupport::Child m_child;
};

using testsupport::writeAt;
using testsupport::writeFile;
// Throws std::runtime_error when the file cannot be read.
std::string readFile(const std::string& path);
// Deterministic bytes that no other file of a test repeats.
std::string patternBytes(std::size_t size, unsigned seed);

}  // namespace helpertest
