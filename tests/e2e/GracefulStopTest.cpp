// SIGTERM as systemctl stop sends it: the daemon takes nothing new, tells
// every client without a running disc "server is stopping", ends the waits
// and queued jobs with that reason, lets the disc being written finish (or,
// after stopTimeout, stops its tool and names the disc lost), removes the
// anonymous sessions and ends with status 0. A second SIGTERM ends it at
// once.
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "BurnSupport.h"
#include "WebSupport.h"
#include "common/Directory.h"
#include "config/Accounts.h"

namespace {

using e2e::Connection;
using e2e::Reply;
using webe2e::contains;
using Clock = std::chrono::steady_clock;

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names = sys::entriesOf(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The session directories of the spool (images and the like left out).
std::vector<std::string> sessionDirs(const std::string& spool) {
  std::vector<std::string> dirs;
  for (const std::string& name : entriesOf(spool))
    if (burntest::readFile(spool + "/" + name + "/ARDserver.info").size() > 0) dirs.push_back(name);
  return dirs;
}

// Processes of the process group (the daemon made its own group; its
// tools are in it).
int processesInGroup(pid_t group) {
  int n = 0;
  for (const std::string& name : entriesOf("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = burntest::readFile("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") ++n;
  }
  return n;
}

// The log lines of the stop, in their order, without their prefixes.
std::vector<std::string> stopLines(const std::string& log) {
  std::vector<std::string> lines;
  for (const std::string& line : burntest::linesOf(log))
    if (line.size() > 17 && line.compare(17, 10, "stopping: ") == 0) lines.push_back(line.substr(17));
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

class GracefulStopTest : public burntest::BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.labInit = {"--writers", "2", "--readers", "0"};
    o.accounts = "keeper:" + Accounts::hashPassword("secret").str() + ":\n";
    o.config.push_back("stopTimeout=" + std::to_string(stopTimeout));
    o.config.push_back("maxOpenSessions=10");
    return o;
  }
  int stopTimeout = 900;

  // A session with content of the size given, burning on writer 0 (which
  // has the job once it is reserved).
  std::unique_ptr<Connection> burnOnWriterZero(size_t bytes) {
    sim({"insert", "0", "CD-R"});
    auto c = session();
    std::string content(bytes, 'x');
    content.replace(0, 16, "graceful-marker\n");
    upload(*c, "data.bin", content);
    EXPECT_TRUE(c->sendLine("burnSession"));
    std::vector<std::string> seen;
    EXPECT_TRUE(readUntil(*c, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
    return c;
  }
  // Until the status page shows writer 0 writing and the writing step has
  // begun (the page may say so while the medium is still being looked at).
  void waitForWriting() {
    static const std::regex writing("writing \\(cdrecord\\)");
    for (int i = 0; i < 600; ++i) {
      if (std::regex_search(webe2e::get(instance().port(), "/status.html").body(), writing) &&
          contains(instance().log(), "Server::run_cdrecord2"))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "writer 0 never wrote\n" << instance().log();
  }
  std::unique_ptr<Connection> burningOnWriterZero(size_t bytes) {
    auto c = burnOnWriterZero(bytes);
    waitForWriting();
    return c;
  }

  // The lines a connection gets until the daemon closes it.
  static std::vector<std::string> linesUntilClosed(Connection& c, int timeoutMs = 60000) {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = c.readLine(timeoutMs)) lines.push_back(*line);
    return lines;
  }
};

TEST_F(GracefulStopTest, TheDiscBeingWrittenFinishesAndEveryoneElseIsTold) {
  sim({"speed", "4"});
  // Uploads first: while a disc is written, spool writes wait for it.
  // Between commands, with an anonymous session of its own.
  auto idle = sessionWith("idle one");
  auto waiting = sessionWith("waiting one");
  auto queued = sessionWith("queued one");
  // A kept session of an account.
  auto keeper = instance().connect(Connection::Entry::kArdp);
  ASSERT_TRUE(keeper->greeting().ok());
  ASSERT_TRUE(keeper->command("setProtocol 4").ok());
  ASSERT_TRUE(keeper->command("login keeper secret").ok());
  ASSERT_TRUE(keeper->command("newSession kept").ok());
  upload(*keeper, "kept.txt", "stays\n");
  ASSERT_TRUE(keeper->command("closeSession").ok());
  // In the middle of an upload: half of the bytes sent.
  auto uploading = session();
  ASSERT_TRUE(uploading->sendLine("putFile half.bin 100000 644 0"));
  ASSERT_TRUE(uploading->sendBytes(std::string(50000, 'h')));

  auto writer = burnOnWriterZero(3 * 1024 * 1024);
  // Waiting for a medium in writer 1, and queued behind both writers.
  ASSERT_TRUE(waiting->sendLine("burnSession"));
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*waiting, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
  ASSERT_TRUE(queued->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*queued, "HINT rank", seen)) << ::testing::PrintToString(seen);
  std::vector<std::string> before = sessionDirs(instance().spoolDir());
  ASSERT_EQ(before.size(), 6u) << ::testing::PrintToString(before);

  waitForWriting();
  ASSERT_TRUE(instance().signal(SIGTERM));
  ASSERT_TRUE(waitForLog("stopping: waiting up to 900 s for writer 1")) << instance().log();

  // Everybody without a disc in a drive hears it at once.
  struct Told {
    const char* who;
    Connection* c;
  } told[] = {{"idle", idle.get()},
              {"uploading", uploading.get()},
              {"waiting", waiting.get()},
              {"queued", queued.get()},
              {"keeper", keeper.get()}};
  for (const Told& t : told) {
    SCOPED_TRACE(t.who);
    std::vector<std::string> lines = linesUntilClosed(*t.c, 20000);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERR server is stopping") << ::testing::PrintToString(lines);
  }
  // A new client is told as well.
  auto late = instance().connect(Connection::Entry::kArdp);
  EXPECT_EQ(late->greeting().final, "ERR server is stopping");

  // The disc being written is finished and reported; then the daemon ends.
  Reply burnt = writer->readReply(120000);
  EXPECT_EQ(burnt.final, "OK cdrecord success") << burnt.dump() << instance().log();
  EXPECT_EQ(writer->readLine(20000).value_or("<closed>"), "ERR server is stopping");
  std::optional<int> status = instance().waitExit(30000);
  ASSERT_TRUE(status.has_value()) << instance().log();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(discsHolding("graceful-marker").size(), 1u);

  // The anonymous sessions are gone, the account's session stays.
  std::vector<std::string> after = sessionDirs(instance().spoolDir());
  ASSERT_EQ(after.size(), 1u) << ::testing::PrintToString(after);
  EXPECT_TRUE(contains(after[0], "kept")) << after[0];

  std::vector<std::string> steps = stopLines(instance().log());
  std::string log = joined(steps);
  // (A connection that was between two commands may have seen the stop
  // and ended on its own before the count.)
  const char* expected[] = {
      "stopping: no new connections or jobs are taken",
      "stopping: [1-3] connections? without a job told \"server is stopping\"; the waits and queued jobs of the "
      "others end",
      "stopping: waiting up to 900 s for writer 1 \\(Optiarc DVD RW AD-7560A DX09\\) for unknown@127.0.0.1",
      "stopping: writer 1 \\(Optiarc DVD RW AD-7560A DX09\\) for unknown@127.0.0.1 finished",
      "stopping: every connection ended; their anonymous sessions are removed",
      "stopping: exit 0",
  };
  ASSERT_EQ(steps.size(), std::size(expected)) << log;
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_TRUE(std::regex_match(steps[i], std::regex(expected[i]))) << log;
}

class StopTimeoutTest : public GracefulStopTest {
 protected:
  e2e::InstanceOptions options() override {
    stopTimeout = 1;
    return GracefulStopTest::options();
  }
};

TEST_F(StopTimeoutTest, ThenTheToolsStopAndTheLostDiscIsNamed) {
  sim({"speed", "real"});
  auto writer = burningOnWriterZero(8 * 1024 * 1024);
  Clock::time_point signalled = Clock::now();
  ASSERT_TRUE(instance().signal(SIGTERM));
  std::vector<std::string> lines = linesUntilClosed(*writer, 60000);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERR server is stopping") << ::testing::PrintToString(lines);
  std::optional<int> status = instance().waitExit(30000);
  ASSERT_TRUE(status.has_value()) << instance().log();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - signalled).count(), 20.0);
  std::string log = joined(stopLines(instance().log()));
  EXPECT_TRUE(std::regex_search(log, std::regex("stopping: stopTimeout of 1 s passed: [1-9][0-9]* tools? stopped; "
                                                "discs lost: writer 1 \\(Optiarc DVD RW AD-7560A DX09\\) for ")))
      << log;
  // The blank stays a blank (the lab's write puts nothing on a killed disc),
  // and the history says why the job ended.
  EXPECT_TRUE(discsHolding("graceful-marker").empty());
  std::vector<std::string> history = sessionsLines();
  ASSERT_FALSE(history.empty());
  EXPECT_TRUE(contains(history.back(), " server_is_stopping")) << history.back();
}

TEST_F(GracefulStopTest, ASecondSigtermEndsItAtOnce) {
  sim({"speed", "real"});
  auto writer = burningOnWriterZero(8 * 1024 * 1024);
  pid_t group = instance().pid();
  // The page may say "writing" a moment before the tool is started.
  for (int i = 0; i < 100 && processesInGroup(group) <= 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(processesInGroup(group), 1) << "no tool runs";
  ASSERT_TRUE(instance().signal(SIGTERM));
  ASSERT_TRUE(waitForLog("stopping: waiting up to 900 s")) << instance().log();
  Clock::time_point signalled = Clock::now();
  ASSERT_TRUE(instance().signal(SIGTERM));
  std::optional<int> status = instance().waitExit(10000);
  ASSERT_TRUE(status.has_value()) << instance().log();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - signalled).count(), 5.0);
  EXPECT_TRUE(contains(instance().log(), "sigTermHandler: second SIGTERM: stopping at once, ")) << instance().log();
  // The writing tool did not outlive the daemon.
  int left = processesInGroup(group);
  for (int i = 0; i < 50 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = processesInGroup(group);
  }
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(writer->waitClosed(5000));
}

}  // namespace
