/*
 * Runs the programs a test names and builds the temporary lab they work in. A LabTest helper
 * assembles a Command with the lab's environment, run() starts it as a Proc and waits, and the
 * Result is read as a whole or split into lines. SetUp has to come first, because the environment,
 * the working directory and the paths are made from dir_. Failed runs in ardsim and makeImage are
 * recorded as test failures without stopping the test; the other helpers check no status.
 */
#include "SimHarness.h"

#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace simtest {

// Empty lines are kept, but nothing is added after a final newline: "a\n\nb" gives "a", "" and
// "b", while "a\n" gives only "a".
std::vector<std::string> Result::lines() const {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\n' || c == '\r' || c == '\b') {
      lines.push_back(current);
      if (c == '\b') {
        // A run of n backspaces ends one piece and then removes n characters, so the text before
        // those begins the next piece too: "at 10%", three backspaces and "20%" give "at 10%" and
        // "at 20%".
        size_t n = 0;
        while (i < out.size() && out[i] == '\b') {
          ++n;
          ++i;
        }
        // The inner loop stops one past the run; the for loop's own ++i would otherwise skip that
        // character.
        --i;
        // More backspaces than characters leave an empty piece; without the test the unsigned
        // difference would wrap.
        current.resize(current.size() > n ? current.size() - n : 0);
        continue;
      }
      current.clear();
      if (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

namespace {

testsupport::Command forSupport(const Command& cmd) {
  testsupport::Command c;
  c.argv = cmd.argv;
  c.env = cmd.env;
  c.input = cmd.input;
  c.inputFd = cmd.inputFd;
  c.outputFd = cmd.outputFd;
  c.separateErrors = cmd.separate;
  c.cwd = cmd.cwd;
  return c;
}

testsupport::Millis millis(double seconds) { return testsupport::Millis(static_cast<long long>(seconds * 1000)); }

}  // namespace

Proc::Proc(const Command& cmd) : child_(forSupport(cmd)) {}

std::string Proc::readUntil(const std::string& text, double timeout) {
  child_.pump(millis(timeout), &text);
  return child_.outcome().out;
}

Result Proc::wait(double timeout) { return child_.wait(millis(timeout)); }

Result run(const Command& cmd) {
  Proc p(cmd);
  return p.wait(cmd.timeout);
}

const char* Tools::ardsim() { return ARDSIM_BIN; }
const char* Tools::cdrecord() { return CDRECORD_BIN; }
const char* Tools::cdrdao() { return CDRDAO_BIN; }
const char* Tools::growisofs() { return GROWISOFS_BIN; }
const char* Tools::dvdFormat() { return DVDFORMAT_BIN; }
const char* Tools::mediaInfo() { return MEDIAINFO_BIN; }
const char* Tools::mkisofs() { return MKISOFS_BIN; }

::testing::AssertionResult sameBytes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  // When one string is the beginning of the other, i stops at the shorter length: "abc" and "abcd"
  // report byte 3.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at byte "
                                       << i;
}

void LabTest::SetUp() {
  tree_ = std::make_unique<testsupport::TempTree>("ardsim-test");
  dir_ = tree_->path();
  ardsim({"init"});
}

void LabTest::TearDown() { tree_.reset(); }

Command LabTest::command(const char* program, std::vector<std::string> args) const {
  Command c;
  c.argv.push_back(program);
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  // Tests replace entries by position, env[0] for the lab and env[1] for mkisofs, so the order
  // here must stay.
  c.env = {"ARDSIM_DIR=" + lab(), std::string("MKISOFS=") + Tools::mkisofs(), "LC_ALL=C"};
  c.cwd = dir_;
  return c;
}

Result LabTest::ardsim(std::vector<std::string> args, bool expectFailure) {
  Result r = run(command(Tools::ardsim(), std::move(args)));
  if (!expectFailure) {
    EXPECT_EQ(r.status, 0) << r.out;
  }
  return r;
}

Result LabTest::tool(const char* program, std::vector<std::string> args, const std::string& input) {
  Command c = command(program, std::move(args));
  c.input = input;
  return run(c);
}

// The number must begin the line, so asking for drive 1 does not match "11 dev=". Without a match
// the result is empty, and a test that looks for text in it fails.
std::string LabTest::statusLine(int n) {
  Result r = ardsim({"status"});
  std::istringstream in(r.out);
  std::string line;
  std::string prefix = std::to_string(n) + " dev=";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return line;
  return {};
}

std::string LabTest::makeTree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string root = scratch(name);
  tree_->makeDirs({name.c_str()});
  for (const auto& [path, content] : files) writeFile(root + "/" + path, content);
  return root;
}

std::string LabTest::makeImage(const std::string& name, const std::string& folder, std::vector<std::string> extra) {
  std::string image = scratch(name);
  std::vector<std::string> args{"-quiet", "-R", "-J", "-o", image};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(folder);
  Result r = run(command(Tools::mkisofs(), args));
  EXPECT_EQ(r.status, 0) << r.out;
  return image;
}

Result LabTest::burnImage(int n, const std::string& image, std::vector<std::string> options) {
  long blocks = fileSize(image) / 2048;
  std::vector<std::string> args{"dev=0," + std::to_string(n) + ",0", "gracetime=2"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"speed=8", "-v", "tsize=" + std::to_string(blocks) + "s", "-waiti"});
  // Short images are padded to 512 blocks: one of 200 blocks is sent with tsize=200s and
  // padsize=312s.
  if (blocks < 512) args.push_back("padsize=" + std::to_string(512 - blocks) + "s");
  args.insert(args.end(), {"-data", "-"});
  Command c = command(Tools::cdrecord(), args);
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  c.inputFd = fd;
  Result r = run(c);
  ::close(fd);
  return r;
}

std::string LabTest::isoList(const std::string& file, long start) {
  std::vector<std::string> args{"-l", "-R", "-i", file};
  if (start > 0) args.insert(args.end(), {"-T", std::to_string(start)});
  Command c = command(Tools::isoinfo, args);
  c.separate = true;
  return run(c).out;
}

std::string LabTest::isoExtract(const std::string& file, const std::string& path, long start) {
  std::vector<std::string> args{"-R", "-i", file, "-x", path};
  if (start > 0) args.insert(args.end(), {"-T", std::to_string(start)});
  Command c = command(Tools::isoinfo, args);
  c.separate = true;
  return run(c).out;
}

std::pair<long, long> LabTest::msinfo(int n) {
  Result r = tool(Tools::cdrecord(), {"dev=0," + std::to_string(n) + ",0", "-msinfo"});
  // The numbers come after wodim's warning about the pseudo-SCSI address.
  for (const std::string& line : r.lines()) {
    long s = -1, nwa = -1;
    char rest = 0;
    // Exactly two conversions mean that nothing follows the numbers: "0,11702" is taken, while
    // "0,11702 x" converts a third and is passed over.
    if (std::sscanf(line.c_str(), "%ld,%ld%c", &s, &nwa, &rest) == 2) return {s, nwa};
  }
  return {-1, -1};
}

}  // namespace simtest
