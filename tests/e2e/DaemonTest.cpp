// The daemon frame seen from outside: start-up, the pid file, the created
// configuration, the connection thread's sniff, signals and the refusals
// at the greeting. Tests that wait out the ten-second sniff are few and
// each is a ctest test of its own, so they run side by side.
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "Harness.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "common/Directory.h"
#include "core/Sanitizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Connection;
using e2e::Instance;
using e2e::InstanceOptions;

using testsupport::readFile;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A thread of pid other than its main thread (a connection or the signal
// thread), or 0.
pid_t otherThread(pid_t pid) {
  pid_t found = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& name : sys::entriesOf(dir)) {
    pid_t tid = std::atoi(name.c_str());
    if (tid > 0 && tid != pid) found = tid;
  }
  return found;
}

class DaemonStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon to start";
  }
};

TEST_F(DaemonStart, ForegroundAndBackgroundWriteThePidFileAndTheStartLines) {
  struct Case {
    const char* name;
    bool foreground;
  } cases[] = {{"--fg", true}, {"into the background", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceOptions options;
    options.lab = false;
    options.foreground = c.foreground;
    Instance instance(options);
    ASSERT_TRUE(instance.start()) << instance.startError() << "\n" << instance.daemonOutput();
    EXPECT_EQ(readFile(instance.pidFile()), std::to_string(instance.pid()) + "\n");
    EXPECT_TRUE(instance.running());
    std::string log = instance.log();
    EXPECT_NE(log.find(" L1 *** ARDserver Pro 2.6.5b, "), std::string::npos) << log;
    EXPECT_NE(log.find(" L1 uid = " + std::to_string(::geteuid()) + ", euid = " + std::to_string(::geteuid()) +
                       ", gid = " + std::to_string(::getegid()) + ", egid = " + std::to_string(::getegid())),
              std::string::npos)
        << log;
    EXPECT_EQ(instance.stop(), 0);
  }
}

TEST_F(DaemonStart, CreatesAMissingConfigurationWithSevenSections) {
  InstanceOptions options;
  options.lab = false;
  options.daemonCreatesConfig = true;
  Instance instance(options);
  ASSERT_TRUE(instance.start()) << instance.startError() << "\n" << instance.daemonOutput();
  // The file is written in one go, but give a slow writer a moment.
  std::string text;
  for (int i = 0; i < 100 && text.find("# 7. Options") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = readFile(instance.configFile());
  }
  instance.stop();
  EXPECT_TRUE(text.starts_with("# Configuration of ARDserver\n# See config.html for details\n")) << text;
  const char* sections[] = {
      "# 1. Features", "# 2. Server", "# 3. Directories", "# 4. Cache", "# 5. CD-ROM(s) and CD-writer(s)",
      "# 6. Programs", "# 7. Options"};
  size_t previous = 0;
  for (const char* section : sections) {
    SCOPED_TRACE(section);
    size_t at = text.find(std::string("\n") + section + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GT(at, previous);
    previous = at;
  }
  // The directories came from the environment the harness gave.
  EXPECT_NE(text.find("logDir=" + instance.logDir() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("spoolDir=" + instance.spoolDir() + "\n"), std::string::npos) << text;
}

TEST_F(DaemonStart, UnwritablePidFileIsNoReasonToStop) {
  InstanceOptions options;
  options.lab = false;
  options.env.push_back("pidFile=/nonexistent-ardentis-test-dir/ARDserver.pid");
  Instance withBadPidFile(options);
  ASSERT_TRUE(withBadPidFile.start()) << withBadPidFile.startError() << "\n" << withBadPidFile.daemonOutput();
  EXPECT_TRUE(withBadPidFile.running());
  EXPECT_FALSE(Instance::waitForFile(withBadPidFile.pidFile(), 200));
}

class Daemon : public e2e::InstanceTest {
 protected:
  InstanceOptions options() override {
    // The lab gives writer discovery its drives: without any the
    // configuration is in error and every greeting says so.
    InstanceOptions o;
    o.greeting = "Hello from the test.\nSecond line.\n";
    o.config = extraConfig_;
    return o;
  }
  std::vector<std::string> extraConfig_;
};

TEST_F(Daemon, SilentClientGetsTheGreetingAfterTheSniff) {
  auto start = Clock::now();
  auto c = instance().connect();
  ASSERT_TRUE(c->connected());
  EXPECT_TRUE(instance().waitForLog(" L4 Connection 1 accepted\n", 30000)) << instance().log();
  e2e::Reply greeting = c->greeting(30000);
  double waited = secondsSince(start);
  ASSERT_TRUE(greeting.ok()) << greeting.dump();
  EXPECT_EQ(greeting.final, "OK connected");
  ASSERT_FALSE(greeting.lines.empty());
  EXPECT_EQ(greeting.lines.front(), "INFO ARDserver Pro 2.6.5b");
  EXPECT_TRUE(greeting.hasLine("INFO Hello from the test.")) << greeting.dump();
  EXPECT_TRUE(greeting.hasLine("INFO Second line.")) << greeting.dump();
  EXPECT_GE(waited, 9.5);
  EXPECT_LT(waited, 20.0);
  EXPECT_EQ(c->command("noop").final, "OK ");
  EXPECT_EQ(c->command("quit").final, "OK ");
  EXPECT_TRUE(c->waitClosed());
}

class DaemonWithThreadTrace : public Daemon {
 protected:
  InstanceOptions options() override {
    extraConfig_ = {"debug=threads"};
    return Daemon::options();
  }
};

TEST_F(DaemonWithThreadTrace, PeerThatClosesAtOnceIsServedWithoutTheSniff) {
  auto start = Clock::now();
  {
    auto c = instance().connect(Connection::Entry::kRaw);
    ASSERT_TRUE(c->connected());
    c->close();
  }
  // The end of the stream counts as input: the thread is done long before
  // the ten seconds of a silent peer.
  EXPECT_TRUE(instance().waitForLog("threads terminated", 8000)) << instance().log();
  EXPECT_LT(secondsSince(start), 8.0);
  EXPECT_TRUE(instance().log().find("Connection 1 accepted") != std::string::npos);
  EXPECT_TRUE(instance().running());
  // And the next connection is number 2.
  auto next = instance().connect(Connection::Entry::kRaw);
  next->close();
  EXPECT_TRUE(instance().waitForLog("Connection 2 accepted", 30000)) << instance().log();
}

TEST_F(Daemon, HangupReopensTheLog) {
  std::string current = instance().logDir() + "/log";
  std::string moved = instance().logDir() + "/log.1";
  ASSERT_EQ(::rename(current.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(instance().signal(SIGHUP));
  ASSERT_TRUE(Instance::waitForFile(current, 30000));
  EXPECT_NE(readFile(moved).find(" L1 sigHupHandler: reopening the log file\n"), std::string::npos);
  auto c = instance().connect(Connection::Entry::kRaw);
  c->close();
  EXPECT_TRUE(instance().waitForLog("Connection 1 accepted", 30000)) << instance().log();
  EXPECT_EQ(readFile(moved).find("Connection 1 accepted"), std::string::npos);
  EXPECT_TRUE(instance().running());
}

TEST_F(Daemon, BrokenPipeSignalDoesNotEndIt) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(instance().signal(SIGPIPE));
  auto c = instance().connect(Connection::Entry::kRaw);
  c->close();
  EXPECT_TRUE(instance().waitForLog("Connection 1 accepted", 30000)) << instance().log();
  EXPECT_TRUE(instance().running());
}

TEST_F(Daemon, TerminateEndsItWhicheverThreadReceivesIt) {
  // A connection in its sniff gives the daemon a thread besides main and
  // the signal thread.
  auto c = instance().connect();
  ASSERT_TRUE(instance().waitForLog("Connection 1 accepted", 30000));
  pid_t thread = otherThread(instance().pid());
  ASSERT_GT(thread, 0);
  // kill(2) with a thread's id reaches the whole process, as from a shell.
  ASSERT_EQ(::kill(thread, SIGTERM), 0);
  auto status = instance().waitExit(30000);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM to thread " << thread;
  EXPECT_EQ(*status, 0);
  EXPECT_NE(instance().log().find(" L1 sigTermHandler: preparing for termination\n"), std::string::npos)
      << instance().log();
  EXPECT_TRUE(c->waitClosed(30000));
}

TEST_F(Daemon, TerminateToTheMainThread) {
  ASSERT_TRUE(instance().signal(SIGTERM));
  auto status = instance().waitExit(30000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(instance().log().find("sigTermHandler: preparing for termination"), std::string::npos);
}

// Starts instance and delivers sig to a thread other than main, where ending
// only that thread would leave the daemon half alive. The exit status, or
// nothing when it did not end.
std::optional<int> signalAThread(Instance& instance, int sig) {
  if (!instance.start()) {
    ADD_FAILURE() << instance.startError() << "\n" << instance.daemonOutput();
    return std::nullopt;
  }
  pid_t thread = otherThread(instance.pid());
  if (thread <= 0 || syscall(SYS_tgkill, instance.pid(), thread, sig) != 0) {
    ADD_FAILURE() << "no thread to signal";
    return std::nullopt;
  }
  return instance.waitExit(30000);
}

TEST_F(DaemonStart, FaultSignalsLeaveTheirLineAndEndTheDaemon) {
  if (sanitizer::kActive) GTEST_SKIP() << "the sanitizer's own handlers take the fault signals";
  struct Case {
    int sig;
    const char* line;
  } cases[] = {
      {SIGSEGV, " L1 sigSegvHandler: preparing for termination\n"},
      {SIGBUS, " L1 sigBusHandler: preparing for termination\n"},
      {SIGABRT, " L1 sigAbrtHandler: preparing for termination\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    InstanceOptions options;
    options.lab = false;
    Instance instance(options);
    auto status = signalAThread(instance, c.sig);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + c.sig);
    EXPECT_NE(instance.log().find(c.line), std::string::npos) << instance.log();
  }
}

TEST_F(DaemonStart, FaultSignalsInASanitizerBuildLeaveTheSanitizersReport) {
  if (!sanitizer::kActive) GTEST_SKIP() << "not a sanitizer build";
  struct Case {
    int sig;
    const char* what;
    const char* line;
  } cases[] = {
      {SIGSEGV, "SEGV", "sigSegvHandler"},
      {SIGBUS, "BUS", "sigBusHandler"},
      {SIGABRT, "ABRT", "sigAbrtHandler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempTree reportTree("ard-sanitizer");
    std::string reports = reportTree.path();
    // This report is wanted: it goes to a directory of its own instead of
    // where the test run collects the reports that fail it.
    InstanceOptions options;
    options.lab = false;
    // Each runtime reads the common options from every one of these.
    for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* given = std::getenv(variable);
      options.env.push_back(std::string(variable) + "=" + (given ? given : "") + ":handle_abort=1:log_path=" + reports +
                            "/report");
    }
    Instance instance(options);
    auto status = signalAThread(instance, c.sig);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    std::string report = readFile(reports + "/report." + std::to_string(instance.pid()));
    EXPECT_NE(report.find(std::string("ERROR: ") + sanitizer::kName + ": " + c.what + " on"), std::string::npos)
        << report;
    EXPECT_NE(report.find("    #0 "), std::string::npos) << "no stack:\n" << report;
    EXPECT_EQ(instance.log().find(c.line), std::string::npos) << instance.log();
  }
}

class DaemonWithBadConfiguration : public Daemon {
 protected:
  InstanceOptions options() override {
    extraConfig_ = {"noSuchSetting=1"};
    return Daemon::options();
  }
};

TEST_F(DaemonWithBadConfiguration, GreetingReportsTheConfigurationError) {
  auto c = instance().connect();
  e2e::Reply greeting = c->greeting(30000);
  char host[4096] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(greeting.final, std::string("ERR Server Configuration Error - see http://") + host + ":" +
                                std::to_string(instance().port()) + "/ for details")
      << greeting.dump();
  EXPECT_TRUE(greeting.hasLine("INFO ARDserver Pro 2.6.5b")) << greeting.dump();
  EXPECT_TRUE(c->waitClosed());
}

class DaemonWithOneConnection : public Daemon {
 protected:
  InstanceOptions options() override {
    extraConfig_ = {"maxOpenConnections=1"};
    return Daemon::options();
  }
};

TEST_F(DaemonWithOneConnection, SecondClientIsRefused) {
  // Greeted, the first is counted before the second comes.
  auto first = instance().connect(Connection::Entry::kArdp);
  EXPECT_EQ(first->greeting(30000).final, "OK connected");
  auto second = instance().connect();
  e2e::Reply refused = second->greeting(30000);
  EXPECT_EQ(refused.final, "ERR 1 users (the maximum) are already connected") << refused.dump();
  EXPECT_TRUE(refused.hasLine("INFO ARDserver Pro 2.6.5b"));
  EXPECT_TRUE(second->waitClosed());
  EXPECT_EQ(first->command("noop").final, "OK ");
}

}  // namespace
