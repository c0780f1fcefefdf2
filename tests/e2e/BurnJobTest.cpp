// burnSession end to end on the drive lab, over the raw protocol: the data
// CD written on the fly, queueing behind another job, copies spread over
// two writers, the insert-medium prompt and the reservation's ends, the
// writer status while waiting, commands forwarded to a helper's writer, a
// cancel reaching a helper still queued for a writer, the last copy taken
// by the writer that gets a blank first, offline burns, and
// clients that go away in the middle of a job.
#include <dirent.h>
#include <regex>
#include <set>
#include <signal.h>

#include "BurnSupport.h"
#include "common/Directory.h"

namespace {

using burntest::BurnTest;
using burntest::countOf;
using burntest::readFile;
using e2e::Connection;
using e2e::Reply;

constexpr int kJobMs = 180000;

bool anyMatches(const std::vector<std::string>& lines, const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& l : lines)
    if (std::regex_match(l, re)) return true;
  return false;
}

// Processes whose parent is pid (the daemon's unreaped or running children).
std::vector<std::string> childrenOf(pid_t pid) {
  std::vector<std::string> found;
  for (const std::string& name : sys::entriesOf("/proc")) {
    std::string stat = readFile("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == pid) found.push_back(stat.substr(0, close + 1) + " " + state);
  }
  return found;
}

class BurnJobTest : public BurnTest {
 protected:
  // Once the daemon has answered, it has no tool left running or unreaped.
  void expectNoChildren() {
    for (int i = 0; i < 50 && !childrenOf(instance().pid()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(childrenOf(instance().pid()).empty()) << ::testing::PrintToString(childrenOf(instance().pid()));
  }
};

TEST_F(BurnJobTest, DataCdOnTheFly) {
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  auto c = sessionWith("ON-THE-FLY");
  Reply r = c->command("burnSession", kJobMs);
  ASSERT_EQ(r.final, "OK cdrecord success") << r.dump();
  // The steps in their order.
  size_t at = 0;
  for (const char* step :
       {"HINT writer reserved", "HINT CD detected", "HINT making image", "HINT image ready", "HINT cdrecord started"}) {
    auto it = std::find(r.lines.begin() + static_cast<long>(at), r.lines.end(), step);
    ASSERT_NE(it, r.lines.end()) << step << "\n" << r.dump();
    at = static_cast<size_t>(it - r.lines.begin());
  }
  EXPECT_EQ(discsHolding("ardentis burn test ON-THE-FLY").size(), 1u) << simStatus();
  auto sessions = sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
  EXPECT_TRUE(waitForLog("cdrecord success"));
  // The session is closed after the job: burning again needs it reopened.
  EXPECT_EQ(c->command("burnSession").final, "ERR no open session");
  expectNoChildren();
}

TEST_F(BurnJobTest, EmptySessionIsRefused) {
  auto c = session();
  EXPECT_EQ(c->command("burnSession").final, "ERR empty session");
  EXPECT_EQ(c->command("noop").final, "OK ");
}

class OneWriterTest : public BurnJobTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnJobTest::options();
    o.labInit = {"--writers", "1", "--readers", "0"};
    return o;
  }
};

TEST_F(OneWriterTest, SecondJobIsToldItsRankAndFollows) {
  sim({"autoload", "on"});
  auto first = sessionWith("FIRST");
  auto second = sessionWith("SECOND");
  std::vector<std::string> seen1, seen2;
  ASSERT_TRUE(first->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*first, "HINT writer reserved", seen1)) << ::testing::PrintToString(seen1);
  ASSERT_TRUE(second->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*second, "HINT rank", seen2)) << ::testing::PrintToString(seen2);
  EXPECT_EQ(seen2.back(), "HINT rank 1");
  // While it waits it is shown who holds the writer.
  ASSERT_TRUE(readUntil(*second, "199 1 ", seen2)) << ::testing::PrintToString(seen2);
  EXPECT_TRUE(std::regex_match(
      seen2.back(),
      std::regex("199 1 Optiarc DVD RW AD-7560A DX09 reserved by .*@127\\.0\\.0\\.1 00:(09|10):[0-5][0-9]")))
      << seen2.back();

  sim({"insert", "0", "CD-R"});
  Reply r1 = first->readReply(kJobMs);
  EXPECT_EQ(r1.final, "OK cdrecord success") << r1.dump();
  Reply r2 = second->readReply(kJobMs);
  EXPECT_EQ(r2.final, "OK cdrecord success") << r2.dump();
  EXPECT_TRUE(r2.hasLine("HINT writer reserved")) << r2.dump();
  EXPECT_EQ(discsHolding("ardentis burn test FIRST").size(), 1u);
  EXPECT_EQ(discsHolding("ardentis burn test SECOND").size(), 1u);
}

TEST_F(OneWriterTest, WaitingForTheWriterCanBeCancelled) {
  auto first = sessionWith("HOLDER");
  auto second = sessionWith("WAITER");
  std::vector<std::string> seen;
  ASSERT_TRUE(first->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*first, "HINT writer reserved", seen));
  ASSERT_TRUE(second->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*second, "HINT rank", seen));
  ASSERT_TRUE(second->sendLine("cancel"));
  EXPECT_EQ(second->readReply().final, "ERR waiting for writer cancelled");
  // The cancel line itself is a command without a reply: the next one pairs.
  EXPECT_EQ(second->command("noop").final, "OK ");
  ASSERT_TRUE(first->sendLine("cancel"));
  EXPECT_EQ(first->readReply().final, "ERR reservation cancelled");
  EXPECT_EQ(first->command("noop").final, "OK ");
}

TEST_F(BurnJobTest, ThreeCopiesOnTwoWritersAreExactlyThree) {
  sim({"autoload", "on"});
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  auto c = sessionWith("THREE-COPIES");
  ASSERT_TRUE(c->command("setCopies 3").ok());
  Reply r = c->command("burnSession", kJobMs);
  ASSERT_EQ(r.final, "OK cdrecord success") << r.dump() << instance().log();
  EXPECT_EQ(discsHolding("ardentis burn test THREE-COPIES").size(), 3u) << simStatus();
  int ok = 0;
  for (const auto& line : sessionsLines()) ok += line.find(" S OK") != std::string::npos;
  EXPECT_EQ(ok, 3);
  std::string log = instance().log();
  for (const char* copy : {"cdrecord success (copy 1)", "cdrecord success (copy 2)", "cdrecord success (copy 3)"})
    EXPECT_EQ(countOf(log, copy), 1) << copy;
  EXPECT_EQ(countOf(log, "cdrecord success (copy 4)"), 0);
  // The second writer was worked by a helper.
  EXPECT_TRUE(std::regex_search(log, std::regex("worker [0-9]+01 ready")));
  expectNoChildren();
}

class PromptTest : public BurnJobTest {
 protected:
  PromptTest() { ejectOnReservation = true; }
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnJobTest::options();
    o.waitForCD = "Put a CD-R(W) into writer $writerNo ($writerType).\nYou have %d minutes ($reservedMinutes).\n";
    return o;
  }
};

TEST_F(PromptTest, InsertMediumPromptComesFromTheWaitForCDFile) {
  auto c = sessionWith("PROMPT");
  std::vector<std::string> seen;
  ASSERT_TRUE(c->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*c, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
  EXPECT_TRUE(anyMatches(seen, "INFO Put a CD-R\\(W\\) into writer [0-9]+ \\(Optiarc DVD RW AD-7560A DX09\\)\\."))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(anyMatches(seen, "INFO You have 10 minutes \\(10\\)\\.")) << ::testing::PrintToString(seen);
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  Reply r = c->readReply(kJobMs);
  EXPECT_EQ(r.final, "OK cdrecord success") << r.dump();
  EXPECT_TRUE(r.hasLine("HINT CD detected"));
}

class QuickReservationTest : public BurnJobTest {
 protected:
  QuickReservationTest() { reservationMinutes = 0; }  // the reservation ends at its first round
};

TEST_F(QuickReservationTest, ReservationEndsByCancelOrTimeOut) {
  struct Case {
    const char* name;
    const char* send;  // nullptr: wait
    const char* reply;
  };
  const Case cases[] = {
      {"cancel", "cancel", "ERR reservation cancelled"},
      {"time-out", nullptr, "ERR reservation timeout"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = sessionWith(k.name);
    std::vector<std::string> seen;
    ASSERT_TRUE(c->sendLine("burnSession"));
    ASSERT_TRUE(readUntil(*c, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
    // The prompt file the daemon made for itself, filled in.
    EXPECT_TRUE(anyMatches(seen, "INFO .*No\\. [0-9]+ \\(Optiarc .*\\) .* 0 minutes.*"))
        << ::testing::PrintToString(seen);
    if (k.send) {
      ASSERT_TRUE(c->sendLine(k.send));
    }
    Reply r = c->readReply(30000);
    EXPECT_EQ(r.final, k.reply) << r.dump();
    EXPECT_EQ(c->command("noop").final, "OK ");
    auto sessions = sessionsLines();
    ASSERT_FALSE(sessions.empty());
    EXPECT_NE(sessions.back().find(std::string(k.reply + 4).replace(11, 1, "_")), std::string::npos) << sessions.back();
  }
  // The tray was closed again and both writers are free for the next job.
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  auto c = sessionWith("AFTERWARDS");
  EXPECT_EQ(c->command("burnSession", kJobMs).final, "OK cdrecord success");
}

TEST_F(BurnJobTest, ForwardedCommandReachesTheHelpersWriter) {
  auto c = sessionWith("FORWARD");
  ASSERT_TRUE(c->command("setCopies 2").ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(c->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*c, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
  // The helper's writer, as the claim logged it (by its drive number,
  // the writer's index + 1).
  std::smatch m;
  std::string log;
  std::regex helperClaim("Server::waitForWriter: drive ([0-9]+) as writer for [0-9]+01\\b");
  for (int i = 0; i < 100 && !std::regex_search(log = instance().log(), m, helperClaim); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(m.empty()) << log;
  ASSERT_TRUE(c->sendLine("W" + std::to_string(std::stoi(m[1].str()) - 1) + " cancel"));
  ASSERT_TRUE(instance().waitForLog("01: reservation cancelled", 30000)) << instance().log();
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  Reply r = c->readReply(kJobMs);
  EXPECT_EQ(r.final, "OK cdrecord success") << r.dump();
  EXPECT_EQ(discsHolding("ardentis burn test FORWARD").size(), 1u);
}

TEST_F(BurnJobTest, CancelReachesAHelperStillQueuedForAWriter) {
  // Both writers are held by jobs waiting for a medium, so both workers of
  // the two-copy job queue; only the connection's worker reads the cancel.
  std::vector<std::string> seen;
  std::unique_ptr<Connection> holders[2];
  for (auto& holder : holders) {
    holder = sessionWith("HOLDER " + std::to_string(&holder - holders));
    ASSERT_TRUE(holder->sendLine("burnSession"));
    ASSERT_TRUE(readUntil(*holder, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
  }
  auto copies = sessionWith("QUEUED COPIES");
  ASSERT_TRUE(copies->command("setCopies 2").ok());
  ASSERT_TRUE(copies->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*copies, "HINT rank", seen)) << ::testing::PrintToString(seen);
  ASSERT_TRUE(waitForLogCount("Server::waitForService until", 2)) << instance().log();

  ASSERT_TRUE(copies->sendLine("cancel"));
  // Unmended, the helper waits until a holder's reservation ends (10
  // minutes); the cancel reaches it within a second of work.
  Reply r = copies->readReply(60000);
  ASSERT_EQ(r.final, "ERR waiting for writer cancelled") << r.dump() << instance().log();
  std::string log = instance().log();
  EXPECT_TRUE(std::regex_search(log, std::regex("worker [0-9]+01: waiting for writer cancelled"))) << log;
  EXPECT_FALSE(std::regex_search(log, std::regex("Server::waitForWriter: drive [0-9]+ as writer for [0-9]+01\\b")))
      << log;
  EXPECT_EQ(copies->command("noop").final, "OK ");

  for (auto& holder : holders) {
    ASSERT_TRUE(holder->sendLine("cancel"));
    EXPECT_EQ(holder->readReply().final, "ERR reservation cancelled");
    EXPECT_EQ(holder->command("noop").final, "OK ");
  }
  // No entry of the cancelled job is left in either writer's queue.
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  auto next = sessionWith("AFTER THE CANCEL");
  ASSERT_TRUE(next->command("setCopies 2").ok());
  Reply done = next->command("burnSession", kJobMs);
  EXPECT_EQ(done.final, "OK cdrecord success") << done.dump();
  EXPECT_FALSE(done.mentions("rank")) << done.dump();
  EXPECT_EQ(discsHolding("ardentis burn test AFTER THE CANCEL").size(), 2u) << simStatus();
}

class TwoWritersTest : public BurnJobTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnJobTest::options();
    o.labInit = {"--writers", "2", "--readers", "0"};
    return o;
  }
};

TEST_F(TwoWritersTest, TheLastCopyGoesToTheWriterThatGetsABlank) {
  // Writer X is held by another job, so the two-copy job starts on writer Y
  // alone; once X is free and holds a blank, the second copy is made there
  // rather than waited for in Y, which has just ejected the first.
  auto holder = sessionWith("HOLDER");
  std::vector<std::string> seen;
  ASSERT_TRUE(holder->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*holder, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
  std::smatch m;
  std::string log = instance().log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Server::waitForWriter: drive ([12]) as writer for [0-9]+00\\b")))
      << log;
  const std::string x = m[1].str(), y = x == "1" ? "2" : "1";
  const std::string xIndex = std::to_string(std::stoi(x) - 1), yIndex = std::to_string(std::stoi(y) - 1);
  sim({"insert", yIndex, "CD-R"});

  auto copies = sessionWith("TWO WRITERS");
  ASSERT_TRUE(copies->command("setCopies 2").ok());
  ASSERT_TRUE(copies->command("setReportJob").ok());
  ASSERT_TRUE(copies->sendLine("burnSession"));
  // Copy 1 is made in Y, and Y waits for a medium again.
  ASSERT_TRUE(waitForLog("cdrecord success (copy 1)", kJobMs)) << instance().log();
  ASSERT_TRUE(waitForLogCount("writer reserved - waiting for CD", 3)) << instance().log();

  ASSERT_TRUE(holder->sendLine("cancel"));
  EXPECT_EQ(holder->readReply().final, "ERR reservation cancelled");
  ASSERT_TRUE(waitForLogCount("Server::waitForWriter: drive " + x + " as writer for", 2)) << instance().log();
  sim({"insert", xIndex, "CD-R"});

  Reply r = copies->readReply(kJobMs);
  ASSERT_EQ(r.final, "OK cdrecord success") << r.dump() << instance().log();
  EXPECT_TRUE(anyMatches(r.lines, "HINT copy 1 writer " + y + " .* CD-R OK")) << r.dump();
  EXPECT_TRUE(anyMatches(r.lines, "HINT copy 2 writer " + x + " .* CD-R OK")) << r.dump();
  EXPECT_EQ(discsHolding("ardentis burn test TWO WRITERS").size(), 2u) << simStatus();
  EXPECT_TRUE(waitForLog("writer " + y + " no longer needed for the job")) << instance().log();
  EXPECT_EQ(copies->command("noop").final, "OK ");
}

TEST_F(BurnJobTest, OfflineBurnsGoOnWithoutTheClient) {
  struct Case {
    const char* name;
    bool mediaFirst;
    const char* command;
    const char* then;   // sent after "writer reserved"
    const char* reply;  // the only final line the client sees
  };
  const Case cases[] = {
      {"reserve offline", true, "burnSession --reserveWriterOffline", nullptr, "OK reserving and burning offline"},
      {"setBurnOffline while waiting", false, "burnSession", "setBurnOffline", nullptr},
  };
  int closed = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string marker = std::string("OFFLINE ") + k.name;
    if (k.mediaFirst) {
      sim({"insert", "0", "CD-R"});
      sim({"insert", "1", "CD-R"});
    }
    auto c = sessionWith(marker);
    ASSERT_TRUE(c->sendLine(k.command));
    std::vector<std::string> seen;
    if (k.then) {
      ASSERT_TRUE(readUntil(*c, "HINT writer reserved", seen));
      ASSERT_TRUE(c->sendLine(k.then));
    }
    if (k.reply) {
      Reply r = c->readReply(30000);
      EXPECT_EQ(r.final, k.reply) << r.dump();
    }
    // From here on nothing reaches the client.
    EXPECT_FALSE(c->readLine(3000).has_value());
    c->close();
    if (!k.mediaFirst) {
      sim({"insert", "0", "CD-R"});
      sim({"insert", "1", "CD-R"});
    }
    for (int i = 0; i < 300 && discsHolding("ardentis burn test " + marker).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(discsHolding("ardentis burn test " + marker).size(), 1u) << instance().log();
    EXPECT_TRUE(waitForLogCount("Server::~Server terminated", ++closed));
    simQuietly({"eject", "0"});
    simQuietly({"eject", "1"});
  }
}

TEST_F(BurnJobTest, ClientThatLeavesMidJobLeavesTheWritersFree) {
  struct Case {
    const char* name;
    const char* waitFor;  // leave once this line arrived
    bool verify;
  };
  const Case cases[] = {
      {"waiting for a medium", "HINT writer reserved", false},
      {"writing", "HINT cdrecord started", false},
      {"verifying", "HINT verifying", true},
  };
  int closed = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (std::string(k.waitFor) != "HINT writer reserved") {
      sim({"insert", "0", "CD-R"});
      sim({"insert", "1", "CD-R"});
    }
    {
      auto c = sessionWith(k.name);
      if (k.verify) {
        ASSERT_TRUE(c->command("setVerify").ok());
      }
      ASSERT_TRUE(c->sendLine("burnSession"));
      std::vector<std::string> seen;
      ASSERT_TRUE(readUntil(*c, k.waitFor, seen)) << ::testing::PrintToString(seen);
      c->close();
    }
    ASSERT_TRUE(waitForLogCount("Server::~Server terminated", ++closed));
    // A new job gets a writer at once and completes.
    simQuietly({"eject", "0"});
    simQuietly({"eject", "1"});
    sim({"insert", "0", "CD-R"});
    sim({"insert", "1", "CD-R"});
    auto next = sessionWith(std::string("NEXT ") + k.name);
    Reply r = next->command("burnSession", kJobMs);
    EXPECT_EQ(r.final, "OK cdrecord success") << r.dump();
    EXPECT_FALSE(r.mentions("rank")) << r.dump();
    ++closed;  // the next connection ends when it is destroyed
    next.reset();
    ASSERT_TRUE(waitForLogCount("Server::~Server terminated", closed));
    expectNoChildren();
    simQuietly({"eject", "0"});
    simQuietly({"eject", "1"});
  }
}

}  // namespace
