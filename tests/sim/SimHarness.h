// Test harness of the lab: a temporary lab per test, and a runner that
// starts the lab's programs (and real genisoimage, isoinfo, sox) the way
// the daemon starts them, without a shell, collecting output and status.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace simtest {

// status: exit status, 1000 + signal, -1 when still running; out: standard
// output, or both streams when merged; err: standard error when kept apart.
struct Result : testsupport::Outcome {
  Result() = default;
  Result(testsupport::Outcome o) : testsupport::Outcome(std::move(o)) {}
  // Output split into lines the way the daemon's reader splits it: at
  // newlines, carriage returns and backspaces (a backspace ends a piece).
  std::vector<std::string> lines() const;
  bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // extra NAME=VALUE entries
  std::string input;             // written to standard input, then closed
  int inputFd = -1;              // or: this descriptor becomes standard input
  int outputFd = -1;             // standard output goes here instead (a pipe to another program)
  bool separate = false;         // keep standard error apart
  double timeout = 60;
  std::string cwd;
};

// A started program; killed and reaped when destroyed.
class Proc {
 public:
  explicit Proc(const Command& cmd);
  // Collects output until the program ends or timeout seconds pass.
  Result wait(double timeout);
  // Reads output until text appears (or the program ends); returns what
  // was read so far.
  std::string readUntil(const std::string& text, double timeout);
  void kill(int sig) { child_.kill(sig); }
  pid_t pid() const { return child_.pid(); }

 private:
  testsupport::Child child_;
};

Result run(const Command& cmd);

// Paths of the programs under test (the build tree) and of Debian's tools.
struct Tools {
  static const char* ardsim();
  static const char* cdrecord();
  static const char* cdrdao();
  static const char* growisofs();
  static const char* dvdFormat();
  static const char* mediaInfo();
  static const char* mkisofs();
  static constexpr const char* genisoimage = "/usr/bin/genisoimage";
  static constexpr const char* isoinfo = "/usr/bin/isoinfo";
  static constexpr const char* sox = "/usr/bin/sox";
};

using testsupport::exists;
using testsupport::fileSize;
using testsupport::readFile;
using testsupport::writeFile;
// Byte equality that reports sizes and the first difference, not the bytes.
::testing::AssertionResult sameBytes(const std::string& a, const std::string& b);

// A fresh lab in a temporary directory for every test.
class LabTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs ardsim with the lab's environment; fails the test on a non-zero
  // exit unless expectFailure.
  Result ardsim(std::vector<std::string> args, bool expectFailure = false);
  // Runs a program with the lab's environment (ARDSIM_DIR, MKISOFS).
  Result tool(const char* program, std::vector<std::string> args, const std::string& input = {});
  Command command(const char* program, std::vector<std::string> args) const;

  std::string lab() const { return dir_ + "/lab"; }
  std::string dev(int n) const { return lab() + "/dev/sr" + std::to_string(n); }
  std::string scratch(const std::string& name) const { return dir_ + "/" + name; }
  // The status line of drive n.
  std::string statusLine(int n);
  // A folder of files for an image: name -> content.
  std::string makeTree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files);
  // An ISO image of a folder made by real genisoimage; returns its path.
  std::string makeImage(const std::string& name, const std::string& folder, std::vector<std::string> extra = {});
  // Writes image onto drive n's disc with "-data -" and tsize, on the fly
  // from a file; returns the cdrecord result.
  Result burnImage(int n, const std::string& image, std::vector<std::string> options = {"-multi"});
  // isoinfo -l of the session at block start of a disc file.
  std::string isoList(const std::string& file, long start = 0);
  // A file of the session at block start, extracted by isoinfo (Rock Ridge name).
  std::string isoExtract(const std::string& file, const std::string& path, long start = 0);
  // "s,nwa" from cdrecord -msinfo.
  std::pair<long, long> msinfo(int n);

  std::unique_ptr<testsupport::TempTree> tree_;
  std::string dir_;
};

}  // namespace simtest
