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
  // The lab's tools of the hung job have ended (none sleeps on).
  bool noLabToolLeft() {
    for (int i = 0; i < 50; ++i) {
      e2e::ProgramResult ps = e2e::runProgram({"/usr/bin/pgrep", "-f", instance().labDir()});
      if (ps.status != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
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
    EXPECT_TRUE(noLabToolLeft());
    EXPECT_TRUE(waitForLog(c.failure));
  }
}

}  // namespace

