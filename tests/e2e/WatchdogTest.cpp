// The watchdog over hung recording tools: a lab drive whose tool stops
// printing half-way (fault "hang") fails its job with "<tool> made no
// progress for N s" within seconds of a short toolStallTimeout, the tool is
// gone, the writer is free, and the job queued behind it runs.
#include <chrono>
#include <thread>

#include "BurnSupport.h"

namespace {

using burntest::BurnTest;
using e2e::Reply;
using Clock = std::chrono::steady_clock;

constexpr int kStallSeconds = 2;

class WatchdogTest : public BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.labInit = {"--writers", "1", "--readers", "0"};
    o.config.push_back("toolStallTimeout=" + std::to_string(kStallSeconds));
    o.config.push_back("ejectOnDone=off");
    return o;
  }
};

TEST_F(WatchdogTest, AHungToolFailsItsJobAndTheNextJobRuns) {
  struct Case {
    const char* phase;
    const char* medium;
    std::vector<std::string> setup;  // commands before the job
    std::string job;
    const char* failure;
  };
  const Case cases[] = {
      {"writing a CD", "CD-R", {}, "burnSession", "cdrecord made no progress for 2 s"},
      {"writing a DVD", "DVD+R", {"setMedium DVD+R"}, "burnSession", "growisofs made no progress for 2 s"},
      {"blanking a DVD", "DVD-RW", {"setMedium DVD-RW"}, "blank all", "growisofs made no progress for 2 s"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    sim({"insert", "0", c.medium});
    sim({"fault", "0", "hang", "--once"});
    auto hung = sessionWith("HANG-" + std::to_string(++round));
    // Big enough for the lab's tool to get half-way, where the fault strikes.
    upload(*hung, "filler.bin", std::string(2 << 20, 'x'));
    for (const std::string& line : c.setup) ASSERT_TRUE(hung->command(line).ok()) << line;
    auto started = Clock::now();
    ASSERT_TRUE(hung->sendLine(c.job));
    // A second job waits for the writer meanwhile.
    auto next = sessionWith("NEXT-" + std::to_string(round));
    for (const std::string& line : c.setup) ASSERT_TRUE(next->command(line).ok()) << line;
    ASSERT_TRUE(next->sendLine(c.job));

    Reply failed = hung->readReply(60000);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    EXPECT_EQ(failed.final, std::string("ERR ") + c.failure) << failed.dump();
    EXPECT_LT(took, 30) << "the stall bound is " << kStallSeconds << " s";
    Reply done = next->readReply(120000);
    EXPECT_TRUE(done.ok()) << done.dump();
    EXPECT_TRUE(instance().waitForNoLabTool());
    EXPECT_TRUE(waitForLog(c.failure));
  }
}

}  // namespace

// The lab's hang of one phase: each phase's tool is watched, and the job
// gets as far as that phase before its tool hangs.
TEST_F(WatchdogTest, AToolThatHangsInAnyPhaseFailsItsJob) {
  struct Case {
    const char* fault;
    const char* medium;
    std::vector<std::string> setup;
    std::string job;
    const char* failure;
  };
  const Case cases[] = {
      // A fixation is silent by nature: three times the bound.
      {"hang-fixate", "CD-R", {}, "burnSession", "cdrecord made no progress for 6 s"},
      {"hang-verify", "CD-R", {"setVerify"}, "burnSession", "ARDverify made no progress for 2 s"},
      {"hang-image", "CD-R", {}, "burnSession", "mkisofs made no progress for 2 s"},
      {"hang-blank", "DVD-RW", {"setMedium DVD-RW"}, "blank all", "growisofs made no progress for 2 s"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sim({"insert", "0", c.medium});
    sim({"fault", "0", c.fault, "--once"});
    auto hung = sessionWith("PHASE-" + std::to_string(++round));
    upload(*hung, "filler.bin", std::string(1 << 20, 'y'));
    for (const std::string& line : c.setup) ASSERT_TRUE(hung->command(line).ok()) << line;
    ASSERT_TRUE(hung->sendLine(c.job));
    auto next = sessionWith("AFTER-" + std::to_string(round));
    upload(*next, "small.txt", "after the hang\n");
    for (const std::string& line : c.setup) ASSERT_TRUE(next->command(line).ok()) << line;
    ASSERT_TRUE(next->sendLine(c.job));

    Reply failed = hung->readReply(60000);
    EXPECT_EQ(failed.final, std::string("ERR ") + c.failure) << failed.dump();
    Reply done = next->readReply(120000);
    EXPECT_TRUE(done.ok()) << done.dump();
    EXPECT_TRUE(instance().waitForNoLabTool());
    EXPECT_TRUE(waitForLog(c.failure));
  }
}

// Copying needs the reading drive: a lab of two writers and a reader.
class CopyWatchdogTest : public WatchdogTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = WatchdogTest::options();
    o.labInit = {};
    o.config.push_back("copySupport=on");
    o.config.push_back("cdrdao=on");
    o.config.push_back("device.TOSHIBADVD-ROMSD-R2102-1.CD=48");
    return o;
  }
};

TEST_F(CopyWatchdogTest, ACopyWhoseCdrdaoHangsFailsAndTheNextCopyRuns) {
  std::string image = burntest::makeImage(instance().root(), std::string(1 << 20, 'm'));
  sim({"insert", "2", "CD-ROM", "--from", image});
  for (const char* writer : {"0", "1"}) {
    sim({"insert", writer, "CD-R"});
    sim({"fault", writer, "hang-copy"});
  }
  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_TRUE(c->greeting().ok());
  Reply failed = c->command("burnCopy", 60000);
  EXPECT_EQ(failed.final, "ERR cdrdao made no progress for 2 s") << failed.dump();
  EXPECT_TRUE(instance().waitForNoLabTool());
  for (const char* writer : {"0", "1"}) {
    sim({"fault", writer, "clear"});
    sim({"insert", writer, "CD-R"});
  }
  Reply done = c->command("burnCopy", 120000);
  EXPECT_TRUE(done.ok()) << done.dump();
}
