// setScheduler on processes the test starts itself.
#include "HelperProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace helpertest;
namespace fs = std::filesystem;

namespace {

// The usual Linux id of the unprivileged user. It serves as the owner of a target and as the
// caller of the helper.
constexpr uid_t nobody = 65534;

// Puts the program's path in front of the arguments, so a case lists just what a user would type.
// An empty list runs the program with no arguments at all.
Result schedule(const std::vector<std::string>& args, const Options& options = {}) {
  std::vector<std::string> argv{SETSCHEDULER};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

// A process to reschedule; killed and reaped when it goes.
Child sleeper(std::optional<uid_t> user = std::nullopt) {
  // Without a user the process stays with the user who runs the test.
  Options options;
  options.asUser = user;
  return Child({"/bin/sleep", "30"}, options);
}

// The child changes its user between fork and exec: until it has, it is
// still the caller's, which a slow machine shows. Waits up to 10 s.
void waitUntilOwnedBy(const Child& child, uid_t user) {
  // The first number on the Uid line is the real user id. The closing tab makes the match exact:
  // 1234 is not found in a line that starts with 12345.
  const std::string wanted = "Uid:\t" + std::to_string(user) + "\t";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Running out of time is not reported here. The caller goes on, and its own expectations then
  // decide.
  while (readFile("/proc/" + std::to_string(child.pid()) + "/status").find(wanted) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Asks the kernel rather than the helper. A failed query returns -1, which is not SCHED_RR, so a
// process that has gone counts as not round robin.
bool isRoundRobin(pid_t pid, int priority) {
  sched_param parameter{};
  return ::sched_getscheduler(pid) == SCHED_RR && ::sched_getparam(pid, &parameter) == 0 &&
         parameter.sched_priority == priority;
}

TEST(SetScheduler, GivesTheCallersProcessRoundRobin) {
  Child target = sleeper();
  Result result = schedule({std::to_string(target.pid()), "RR", "97"});
  // A failure passes only as a refusal by the system, with exit code 1 and the matching error
  // line. With any other message the ASSERT ends the test as failed before the skip is reached.
  if (result.exitCode != 0) {
    // A sandbox may forbid real-time scheduling; that must be reported cleanly.
    EXPECT_EQ(result.exitCode, 1) << result.text();
    ASSERT_FALSE(result.linesStarting("error: the system refused").empty()) << result.text();
    GTEST_SKIP() << "real-time scheduling is not allowed here: " << result.text();
  }
  EXPECT_TRUE(result.lines.empty()) << result.text();
  EXPECT_TRUE(isRoundRobin(target.pid(), 97));
}

TEST(SetScheduler, RefusesBadArguments) {
  // One target serves all cases, because none of them may change it.
  Child target = sleeper();
  const std::string pid = std::to_string(target.pid());
  struct Case {
    std::vector<std::string> args;
    std::string start;  // of the first output line
  };
  // Each row breaks one rule. 4194304 is well formed, but Linux hands out only smaller process
  // ids, so the lookup has to fail and not the parsing. The 23 digits overflow 64 bits. Priorities
  // 0 and 100 lie just outside the range 1 to 99.
  const Case cases[] = {
      {{}, "usage: "},
      {{pid, "RR"}, "usage: "},
      {{pid, "RR", "10", "extra"}, "usage: "},
      {{"abc", "RR", "10"}, "error: not a process id"},
      {{"0", "RR", "10"}, "error: not a process id"},
      {{"-5", "RR", "10"}, "error: not a process id"},
      {{pid + "x", "RR", "10"}, "error: not a process id"},
      {{"99999999999999999999999", "RR", "10"}, "error: not a process id"},
      {{"4194304", "RR", "10"}, "error: no process"},
      {{pid, "FIFO", "10"}, "error: unsupported scheduling policy"},
      {{pid, "rr", "10"}, "error: unsupported scheduling policy"},
      {{pid, "RR", "0"}, "error: priority"},
      {{pid, "RR", "100"}, "error: priority"},
      {{pid, "RR", "-1"}, "error: priority"},
      {{pid, "RR", "9x"}, "error: priority"},
      {{pid, "RR", ""}, "error: priority"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE("setScheduler" + shown);
    Result result = schedule(c.args);
    EXPECT_NE(result.exitCode, 0) << result.text();
    // front() below needs at least one line.
    ASSERT_FALSE(result.lines.empty());
    EXPECT_TRUE(result.lines.front().starts_with(c.start)) << result.text();
    EXPECT_NE(::sched_getscheduler(target.pid()), SCHED_RR);
  }
}

TEST(SetScheduler, RefusesProcessesOfOtherUsers) {
  struct Case {
    const char* name;
    std::optional<uid_t> owner;  // of the target process
    std::string fakeStatus;      // status file below a fake proc root, if any
    std::string refusal;         // expected error, empty: ownership accepted
  };
  // In the third row the target really belongs to nobody, so the refusal can only come from the
  // 1234 in the fake file.
  const Case cases[] = {
      {"root's process", std::nullopt, "", "belongs to another user"},
      {"the caller's own process", nobody, "", ""},
      {"the status below the proc root names another user", nobody, "Name:\tsleep\nUid:\t1234\t1234\t1234\t1234\n",
       "belongs to another user"},
      {"a status without its Uid line", nobody, "Name:\tsleep\n", "cannot read the status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child target = sleeper(c.owner);
    // Without the wait the helper could still see the former owner and refuse a process that
    // should be accepted.
    if (c.owner) waitUntilOwnedBy(target, *c.owner);
    // Declared outside the branch below so that the folder outlives the run that reads it.
    TempDir proc;
    Options options;
    options.asUser = nobody;
    if (!c.fakeStatus.empty()) {
      // The fake root holds a single file, the status of this one process id. It is opened to
      // others because the helper is started as nobody.
      fs::create_directories(proc / std::to_string(target.pid()));
      writeFile(proc / (std::to_string(target.pid()) + "/status"), c.fakeStatus);
      ::chmod(proc.path().c_str(), 0755);
      options.env = {"ARDENTIS_PROC_ROOT=" + proc.path()};
    }
    Result result = schedule({std::to_string(target.pid()), "RR", "10"}, options);
    if (!c.refusal.empty()) {
      EXPECT_EQ(result.exitCode, 1) << result.text();
      EXPECT_TRUE(result.has("error: ") && result.has(c.refusal)) << result.text();
      // The message alone does not prove a refusal; the target must also have kept its policy.
      EXPECT_NE(::sched_getscheduler(target.pid()), SCHED_RR);
    } else if (result.exitCode == 0) {
      EXPECT_TRUE(isRoundRobin(target.pid(), 10));
    } else {
      // Without the program's set-user-id bit the system decides for nobody.
      EXPECT_TRUE(result.has("error: the system refused")) << result.text();
    }
  }
}

}  // namespace
