// The shared child runner: what every test that starts a program relies on.
#include "ChildProcess.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

#include "TempTree.h"
#include "TestFiles.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Command;
using testsupport::Outcome;

// The other fields keep their defaults, so standard error is merged into out unless a test changes
// that.
Command sh(const std::string& script) {
  Command c;
  c.argv = {"/bin/sh", "-c", script};
  return c;
}

TEST(ChildProcess, InputAndOutputMoveTogether) {
  // Far more than a pipe holds: written first, the input would block the
  // child's output, and the child would block on its output.
  std::string input(4 << 20, 'x');
  // Gives 1024 lines of 4096 bytes, 4 MiB in all, the first line end being at index 0.
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  Command c;
  c.argv = {"/bin/cat"};
  c.input = input;
  Outcome o = testsupport::run(c, 60s);
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(o.timedOut);
  // Compared with == inside EXPECT_TRUE, so that a failure prints a size and not both 4 MiB texts.
  EXPECT_TRUE(o.out == input) << o.out.size() << " bytes came back";
}

// The shell ends without reading its input. Writing to a pipe nobody reads raises SIGPIPE, which
// by default would end the test process; the runner has to drop the rest and still report status
// 3.
TEST(ChildProcess, AProgramThatReadsNothingDoesNotEndTheTest) {
  Command c = sh("exit 3");
  c.input = std::string(4 << 20, 'x');
  Outcome o = testsupport::run(c, 60s);
  EXPECT_EQ(o.status, 3);
}

TEST(ChildProcess, TheTimeOutKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  // With exec, sleep takes the shell's place, so the kill hits the process that holds the output
  // open. As a child of the shell it would survive and keep the pipe open.
  Outcome o = testsupport::run(sh("echo begun; exec sleep 30"), 300ms);
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.status, 1000 + SIGKILL);
  EXPECT_EQ(o.out, "begun\n");
  // Far below the 30 seconds of the sleep, so passing shows that nothing waited for its natural
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, StreamsStayApartWhenAskedTo) {
  Command c = sh("echo out; echo err >&2");
  EXPECT_EQ(testsupport::run(c, 60s).out, "out\nerr\n");
  c.separateErrors = true;
  Outcome o = testsupport::run(c, 60s);
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");
}

TEST(ChildProcess, TheEnvironmentIsOursWithTheChanges) {
  ::setenv("ARD_SUPPORT_KEPT", "kept", 1);
  ::setenv("ARD_SUPPORT_GONE", "gone", 1);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> unset;
    bool clean;
    std::string printed;
  } cases[] = {
      {"inherited", {}, {}, false, "kept|gone|"},
      {"replaced and added", {"ARD_SUPPORT_KEPT=new", "ARD_SUPPORT_ADDED=added"}, {}, false, "new|gone|added"},
      {"taken out", {}, {"ARD_SUPPORT_GONE"}, false, "kept||"},
      {"clean", {"ARD_SUPPORT_ADDED=only"}, {}, true, "||only"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The child's own shell expands the names, so the text shows what the child really received. A
    // variable that is not set prints as nothing: "kept||" means the second and third are missing.
    Command c = sh("printf '%s|%s|%s' \"$ARD_SUPPORT_KEPT\" \"$ARD_SUPPORT_GONE\" \"$ARD_SUPPORT_ADDED\"");
    c.env = k.env;
    c.unset = k.unset;
    c.cleanEnvironment = k.clean;
    EXPECT_EQ(testsupport::run(c, 60s).out, k.printed);
  }
  ::unsetenv("ARD_SUPPORT_KEPT");
  ::unsetenv("ARD_SUPPORT_GONE");
}

TEST(ChildProcess, AProgramThatCannotStartIsNamedWithTheReason) {
  testsupport::TempTree tree("ardsupport");
  struct Case {
    const char* name;
    Command command;
    std::string message;
  } cases[] = {
      {"missing program", Command{{tree / "nothing"}}, "cannot start " + (tree / "nothing") + ": No such file"},
      {"missing folder", sh("true"), "cannot start /bin/sh: No such file"},
      {"no arguments", Command{}, "cannot start a program without arguments"},
  };
  // /bin/sh itself exists, so the reason can only come from the folder; the message names the
  // program all the same.
  cases[1].command.cwd = tree / "nowhere";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      // The failure has to come out of the constructor; no call to wait() is needed to learn of
      // it.
      testsupport::Child child(k.command);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      // rfind() with position 0 tests for a prefix, which leaves the text after the expected
      // reason open.
      EXPECT_EQ(std::string(e.what()).rfind(k.message, 0), 0u) << e.what();
    }
  }
}

TEST(ChildProcess, LinesComeAsTheyAreWritten) {
  // The pause separates the two writes, so the second readLine() has to wait for output that is
  // not there yet.
  testsupport::Child child(sh("echo one; sleep 0.2; printf 'two\\nrest'"));
  EXPECT_EQ(child.readLine(10s), "one");
  EXPECT_EQ(child.readLine(10s), "two");
  EXPECT_EQ(child.readLine(10s), std::nullopt);  // "rest" has no line end
  // readLine() only moves its own position: wait() still returns the whole output, the unfinished
  // last line included.
  EXPECT_EQ(child.wait(10s).out, "one\ntwo\nrest");
}

TEST(ChildProcess, StoppingAGroupEndsWhatItStarted) {
  testsupport::TempTree tree("ardsupport");
  // The pid is in the file before "started" is printed, so whoever has read that line can read the
  // file. The final wait keeps the shell alive until it is stopped.
  Command c = sh("sleep 30 & echo $! > '" + (tree / "pid") + "'; echo started; wait");
  c.processGroup = true;
  testsupport::Child child(c);
  ASSERT_EQ(child.readLine(10s), "started");
  pid_t sleeper = std::stoi(testsupport::readFile(tree / "pid"));
  Outcome o = child.stop(2s);
  // The shell ended from SIGTERM within the grace (1000 + 15), not from the SIGKILL that follows
  // it.
  EXPECT_EQ(o.status, 1000 + SIGTERM);
  // Dead, or a zombie waiting for whoever reaps orphans here.
  auto dead = [&] {
    std::string stat = testsupport::readFile("/proc/" + std::to_string(sleeper) + "/stat");
    size_t close = stat.rfind(')');
    // The state letter follows the program name in parentheses. The name may contain ")" itself,
    // hence the search for the last one. An empty text means the process is gone altogether.
    return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
  };
  bool gone = false;
  // Looks up to 100 times, 50 ms apart, which gives the sleeper about 5 seconds to disappear.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = dead();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "sleep " << sleeper << " outlived its group";
}

}  // namespace
