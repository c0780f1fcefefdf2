// Configuration reloads while jobs start: a saved configuration page
// rescans the drives, and a burn that arrives meanwhile must wait for the
// new writer list instead of finding none. SIGHUP (the log reopened) during
// the reloads is harmless.
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "BurnSupport.h"
#include "WebSupport.h"

namespace {

using burntest::BurnTest;
using burntest::countOf;
using e2e::Reply;

class ReloadDuringJobsTest : public BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.adminPassword = "Sesame7";
    o.labInit = {"--writers", "2", "--readers", "0"};
    return o;
  }
};

TEST_F(ReloadDuringJobsTest, BurnsThatStartDuringReloadsAllSucceed) {
  sim({"autoload", "on"});
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    // Saves as fast as the daemon reloads, and a SIGHUP now and then.
    while (!done.load()) {
      webe2e::HttpAnswer a = webe2e::post(instance().port(), "/config/general.html",
                                          "historyLength=" + std::to_string(5 + saves.load() % 3) +
                                              "&password=Sesame7&submit=save");
      if (a.statusLine().find("200") != std::string::npos) ++saves;
      if (saves.load() % 2 == 0) instance().signal(SIGHUP);
    }
  });
  constexpr int kBurns = 10;
  int failed = 0;
  std::string failures;
  for (int i = 0; i < kBurns; ++i) {
    // A connection of its own for each burn: a reload runs only while no
    // protocol connection is open, so each new one may meet a reload.
    auto c = sessionWith("RELOAD-" + std::to_string(i));
    Reply r = c->command("burnSession", 120000);
    if (r.final != "OK cdrecord success") {
      ++failed;
      failures += r.final + "\n";
    }
    c->command("quit");
  }
  done = true;
  saver.join();
  EXPECT_EQ(failed, 0) << failures;
  EXPECT_GE(saves.load(), kBurns / 2) << "too few reloads ran for the test to mean anything";
  EXPECT_GE(countOf(instance().log(), "the command waits for it"), 1) << "no burn met a reload";
  EXPECT_TRUE(instance().running());
}

}  // namespace
