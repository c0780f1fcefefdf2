// What one client can do to another client's job on the drive lab: lines
// addressed to a writer ("W<n> ...") reach only the sender's own job, and a
// disc refused for a wrong key does not tell a stranger the key; the
// client that wrote it is still told.
#include <regex>

#include "BurnSupport.h"

namespace {

using burntest::BurnTest;
using e2e::Connection;
using e2e::Reply;

constexpr int kJobMs = 180000;

std::string upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

class TwoJobs : public BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.labInit = {"--writers", "2", "--readers", "0"};
    return o;
  }

  // The writer (index) of the nth claim the log shows (0: the first), or
  // -1; the log names drives by number, the index + 1.
  int claimedWriter(size_t nth) {
    std::regex claim("Server::waitForWriter: drive ([0-9]+) as writer for ");
    for (int i = 0; i < 100; ++i) {
      std::string log = instance().log();
      std::vector<int> writers;
      for (std::sregex_iterator it(log.begin(), log.end(), claim), end; it != end; ++it)
        writers.push_back(std::stoi((*it)[1].str()) - 1);
      if (writers.size() > nth) return writers[nth];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  // Waits until the lab shows the drive's tray open.
  bool trayOpen(int drive) {
    std::regex open("\\n" + std::to_string(drive) + " .* tray=open ");
    for (int i = 0; i < 200; ++i) {
      if (std::regex_search("\n" + simStatus(), open)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A connection whose burn job holds a writer and waits for a medium.
  std::unique_ptr<Connection> waitingJob(const std::string& name, const std::vector<std::string>& options) {
    auto c = sessionWith(name);
    for (const auto& option : options) EXPECT_TRUE(c->command(option).ok()) << option;
    std::vector<std::string> seen;
    EXPECT_TRUE(c->sendLine("burnSession"));
    EXPECT_TRUE(readUntil(*c, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
    return c;
  }
};

TEST_F(TwoJobs, LinesForAWriterReachOnlyTheSendersOwnJob) {
  struct Case {
    const char* name;
    const char* forwarded;  // what the stranger sends to the victim's writer
    bool blankDisc;         // the victim refuses a blank disc in its drive
  };
  const Case cases[] = {
      {"cancel", "cancel", false},
      {"prompt answer", "setAcceptEmptyCD", true},
  };
  size_t claims = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> options;
    if (k.blankDisc) options.push_back("setRejectEmptyCD");
    auto victim = waitingJob(std::string("VICTIM ") + k.name, options);
    int mine = claimedWriter(claims++);
    ASSERT_GE(mine, 0) << instance().log();
    std::vector<std::string> seen;
    if (k.blankDisc) {
      sim({"insert", std::to_string(mine), "CD-R"});
      ASSERT_TRUE(readUntil(*victim, "902 ", seen, 30000)) << ::testing::PrintToString(seen);
    }
    auto stranger = waitingJob(std::string("STRANGER ") + k.name, {});
    int theirs = claimedWriter(claims++);
    ASSERT_GE(theirs, 0);
    // The wait reads its client once the empty drive's tray is open for
    // the user; it passes the line on at once. Then the victim's own
    // prompt answer wakes its wait, which takes forwarded lines first.
    ASSERT_TRUE(trayOpen(theirs)) << simStatus();
    ASSERT_TRUE(stranger->sendLine("W" + std::to_string(mine) + " " + k.forwarded));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(victim->sendLine("W" + std::to_string(mine) + " setAcceptKey2 own"));
    if (k.blankDisc) {
      // Still refused: the tray closes for the victim's own answer and the
      // blank disc is pushed out again.
      seen.clear();
      EXPECT_TRUE(readUntil(*victim, "902 ", seen, 30000)) << ::testing::PrintToString(seen);
      for (const auto& line : seen) EXPECT_NE(line, "HINT CD detected");
    } else {
      Reply r = victim->readReply(3000);
      EXPECT_EQ(r.final, "") << r.dump();
    }
    // Both jobs still wait, each ends by its own cancel.
    ASSERT_TRUE(stranger->sendLine("cancel"));
    EXPECT_EQ(stranger->readReply(30000).final, "ERR reservation cancelled");
    ASSERT_TRUE(victim->sendLine("cancel"));
    EXPECT_EQ(victim->readReply(30000).final, "ERR reservation cancelled");
    if (k.blankDisc) simQuietly({"eject", std::to_string(mine)});
  }
}

using KeyedDisc = burntest::UserIdTest;

TEST_F(KeyedDisc, ARefusedDiscShowsItsKeyOnlyToTheClientThatKnowsIt) {
  sim({"insert", "0", "CD-R"});
  {
    auto owner = sessionWith("KEYED");
    ASSERT_TRUE(owner->command("setWriteProtection abc").ok());
    ASSERT_EQ(owner->command("burnSession multi", kJobMs).final, "OK cdrecord success");
  }
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> expect;  // the refusal lines (IDs compare without case)
  };
  const Case cases[] = {
      {"a stranger's key", {"setAcceptKey xyz"}, {"903 ", "905 invalid user ID -> eject"}},
      {"no key at all", {}, {"903 ", "905 invalid user ID -> eject"}},
      {"the writer's key, not given as accepted",
       {"setWriteProtection abc"},
       {"903 ABC", "905 invalid user ID \"ABC\" -> eject"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim({"load", "0"});
    auto c = sessionWith(k.name);
    for (const auto& option : k.options) ASSERT_TRUE(c->command(option).ok()) << option;
    ASSERT_TRUE(c->sendLine("burnSession multi"));
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(*c, "905 ", seen, 60000)) << ::testing::PrintToString(seen);
    std::vector<std::string> refusal;
    for (const auto& line : seen)
      if (line.rfind("90", 0) == 0) refusal.push_back(upper(line));
    std::vector<std::string> expected;
    for (const auto& line : k.expect) expected.push_back(upper(line));
    EXPECT_EQ(refusal, expected);
    ASSERT_TRUE(c->sendLine("cancel"));
    EXPECT_EQ(c->readReply(30000).final, "ERR reservation cancelled");
  }
  // The key still opens the disc.
  sim({"load", "0"});
  auto c = sessionWith("APPENDED");
  ASSERT_TRUE(c->command("setAcceptKey abc").ok());
  EXPECT_EQ(c->command("burnSession multi", kJobMs).final, "OK cdrecord success");
}

}  // namespace
