// The installed daemon stays available to well-behaved clients while
// anonymous peers try to tie it up: fire-and-forget Java Web Start links,
// posts and request heads that trickle in, silent protocol peers, idle
// sessions, floods of unknown commands. Every time-out here comes from a
// small setting of the test's configuration.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "BurnSupport.h"
#include "Harness.h"
#include "LoadSupport.h"
#include "WebSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using webe2e::contains;

// Whole milliseconds, rounded down, on the steady clock, so a change of the system time does not
// disturb the limits checked with it.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Runs the daemon with time-outs of two seconds and compares what it holds before and after a
// load. A test calls takeIdleCounts() before it opens its hostile peers and backToIdle() once they
// are gone; without the first call the idle counts are 0 and the second cannot succeed on a
// running daemon.
class AvailableTest : public e2e::InstanceTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = InstanceTest::options();
    o.adminPassword = "Sesame7";
    o.config.push_back("httpTimeout=2");
    o.config.push_back("idleTimeout=2");
    for (const std::string& line : extra_) o.config.push_back(line);
    return o;
  }
  int port() { return instance().port(); }
  pid_t pid() { return instance().pid(); }
  // What the daemon holds once nobody is connected.
  void takeIdleCounts() {
    // Let the start-up's own connections (the harness's probe) end.
    ASSERT_TRUE(
        loadtest::waitFor([&] { return webe2e::get(port(), "/status.html").statusLine() == "HTTP/1.0 200 OK"; }, 5000));
    // The status request just answered may still have a thread and a socket in the daemon.
    // Counting them as idle would raise the baseline and could hide a leak.
    std::this_thread::sleep_for(milliseconds(300));
    idleThreads_ = loadtest::threadsOf(pid());
    idleDescriptors_ = loadtest::descriptorsOf(pid());
    // Both counts are -1 when /proc cannot be read; such a reading must not become the baseline.
    ASSERT_GT(idleThreads_, 0);
    ASSERT_GT(idleDescriptors_, 0);
  }
  // Both figures must be at or below the baseline in the same poll. Fewer than before is fine, as
  // a thread or descriptor of the start-up may have ended since.
  bool backToIdle(int timeoutMs) {
    return loadtest::waitFor(
        [&] {
          return loadtest::threadsOf(pid()) <= idleThreads_ && loadtest::descriptorsOf(pid()) <= idleDescriptors_;
        },
        timeoutMs);
  }
  // Reads the figures afresh for the failure message, so they can differ slightly from those of
  // the last poll.
  std::string held() {
    return "threads " + std::to_string(loadtest::threadsOf(pid())) + " (idle " + std::to_string(idleThreads_) +
           "), descriptors " + std::to_string(loadtest::descriptorsOf(pid())) + " (idle " +
           std::to_string(idleDescriptors_) + ")";
  }

  // Further configuration lines. A derived class fills this before it calls
  // AvailableTest::options(), which copies the lines into the options.
  std::vector<std::string> extra_;
  int idleThreads_ = 0;
  int idleDescriptors_ = 0;
};

}  // namespace

TEST_F(AvailableTest, FireAndForgetJnlpLinksHoldNothingAndNeverDelayAnother) {
  takeIdleCounts();
  // Each connection goes out of scope right after its request, with the answer unread.
  for (int i = 0; i < 300; ++i) {
    e2e::Connection c(port(), e2e::Connection::Entry::kRaw);
    ASSERT_TRUE(c.sendBytes("GET /lumora/lumora.jnlp?-user&flood" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
  }
  // Another client's link is answered at once, with its own arguments.
  auto start = Clock::now();
  webe2e::HttpAnswer mine = webe2e::http(port(), "GET /lumora/lumora.jnlp?-user&alice HTTP/1.0\r\n\r\n", "127.0.0.2");
  // The limit equals httpTimeout=2, so an answer that had to wait for even one full time-out
  // fails.
  EXPECT_LT(msSince(start), 2000);
  EXPECT_TRUE(contains(mine.body(), "<argument>alice</argument>")) << mine.body();
  EXPECT_FALSE(contains(mine.body(), "flood"));
  // The same address as the flood, now without arguments: it gets arguments of the flood and not
  // alice's, so the two addresses are kept apart.
  webe2e::HttpAnswer theirs = webe2e::get(port(), "/lumora/lumora.jnlp");
  EXPECT_TRUE(contains(theirs.body(), "<argument>flood")) << theirs.body();
  EXPECT_TRUE(backToIdle(5000)) << held();
}

TEST_F(AvailableTest, ASlowPostDoesNotHoldTheFormForTheAdministrator) {
  takeIdleCounts();
  e2e::Connection slow(port(), e2e::Connection::Entry::kRaw);
  // The body can never be complete: 16 bytes here and at most 100 from the thread below make 116
  // of the 400 announced.
  ASSERT_TRUE(slow.sendBytes("POST /config/general.html HTTP/1.0\r\nContent-Length: 400\r\n\r\nhistoryLength=3&"));
  std::atomic<bool> stop{false};
  // Ends after 100 bytes, when stop is set, or when a send fails because the daemon has closed. Up
  // to the join only EXPECT checks may stand: an ASSERT would return and destroy a thread still
  // joinable, which terminates the test program.
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop && slow.sendBytes("x"); ++i) std::this_thread::sleep_for(milliseconds(100));
  });
  std::this_thread::sleep_for(milliseconds(300));
  auto start = Clock::now();
  webe2e::HttpAnswer right = webe2e::post(port(), "/config/general.html",
                                          "historyLength=7&password=Sesame7&submit=save");
  // The slow post began about 300 ms earlier and has some 1700 ms left of its two seconds. A save
  // that had to wait for its end would miss this limit.
  EXPECT_LT(msSince(start), 1500);
  EXPECT_EQ(right.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_FALSE(contains(right.body(), "Invalid password"));
  // The slow post is given up after its time, and changes nothing.
  EXPECT_TRUE(slow.waitClosed(6000));
  stop = true;
  trickle.join();
  std::string config = burntest::readFile(instance().configFile());
  // The 7 of the administrator stands, not the 3 that the slow post began with.
  EXPECT_TRUE(contains(config, "historyLength=7\n")) << config;
  EXPECT_TRUE(instance().waitForLog("request body incomplete after 2 s"));
  EXPECT_TRUE(backToIdle(5000)) << held();
}

class SlowHeadsTest : public AvailableTest {
 protected:
  e2e::InstanceOptions options() override {
    // The port must be chosen and put into extra_ before the base class builds the options from
    // it.
    statusPort_ = e2e::freeLoopbackPort();
    extra_ = {"statusPortNo=" + std::to_string(statusPort_)};
    return AvailableTest::options();
  }
  int statusPort_ = 0;
};

TEST_F(SlowHeadsTest, RequestHeadsThatTrickleInAreCutOff) {
  takeIdleCounts();
  ASSERT_TRUE(
      loadtest::waitFor([&] { return !webe2e::http(statusPort_, "GET / HTTP/1.0\r\n\r\n").raw.empty(); }, 5000));
  // The last header line is left open and trickle() sends only 'x', never a line end, so these
  // heads stay incomplete however long they go on.
  loadtest::Tricklers main(port(), 20, "GET /status.html HTTP/1.0\r\nX-Slow: ");
  loadtest::Tricklers status(statusPort_, 1, "GET / HTTP/1.0\r\nX-Slow: ");
  auto start = Clock::now();
  bool answered = true;
  // The peers go on sending after their time ran out: the close is
  // bounded too.
  while (msSince(start) < 7000 && (main.closedByServer() < 20 || status.closedByServer() < 1)) {
    main.trickle();
    status.trickle();
    webe2e::HttpAnswer page = webe2e::http(port(), "GET /status.html HTTP/1.0\r\n\r\n", "127.0.0.2", 2000);
    // Once false it stays false: a single page that fails or takes over two seconds during the
    // load fails the test.
    answered = answered && page.statusLine() == "HTTP/1.0 200 OK";
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(main.closedByServer(), 20);
  EXPECT_EQ(status.closedByServer(), 1);
  EXPECT_TRUE(instance().waitForLog("Exception: request head not complete in time"));
  // The status port serves the next browser again.
  EXPECT_FALSE(webe2e::http(statusPort_, "GET / HTTP/1.0\r\n\r\n", nullptr, 3000).raw.empty());
  EXPECT_TRUE(backToIdle(5000)) << held();
}

TEST_F(AvailableTest, UnknownCommandsFillOneBoundedRingOfDumps) {
  // 240 commands in all, 80 on each connection. As no connection reaches 100 by itself, the 100
  // files expected below also show that the connections share one ring.
  for (int connection = 0; connection < 3; ++connection) {
    auto c = instance().connect(e2e::Connection::Entry::kArdp);
    ASSERT_FALSE(c->greeting().final.empty());
    for (int i = 0; i < 80; ++i) {
      std::string line = "bogus" + std::to_string(connection) + "-" + std::to_string(i);
      ASSERT_EQ(c->command(line).final, "ERR unknown command");
    }
  }
  int files = 0;
  bool lastKept = false;
  for (const auto& entry : std::filesystem::directory_iterator(instance().logDir() + "/lineStr")) {
    ++files;
    // The last command sent: connection 2, number 79. Its dump must have replaced an older one
    // instead of being dropped when the ring was full.
    if (burntest::readFile(entry.path()).rfind("bogus2-79", 0) == 0) lastKept = true;
  }
  EXPECT_EQ(files, 100);
  EXPECT_TRUE(lastKept);
}

class SilentPeersTest : public AvailableTest {
 protected:
  e2e::InstanceOptions options() override {
    // Two silent peers are enough to take every connection, and one session is enough to make the
    // next one wait.
    extra_ = {"maxOpenConnections=2", "maxOpenSessions=1"};
    return AvailableTest::options();
  }
};

TEST_F(SilentPeersTest, PeersThatNeverSpeakAreCutAndFreeTheirPlaces) {
  takeIdleCounts();
  // They connect and say nothing: after the ten seconds that tell them
  // from a browser they are greeted, and they hold both places.
  std::vector<std::unique_ptr<e2e::Connection>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(instance().connect(e2e::Connection::Entry::kRaw));
  std::vector<e2e::Reply> hellos;
  // Both peers were connected before the first wait, so their ten seconds run side by side; 15 s
  // leaves room beyond them.
  for (auto& s : silent) hellos.push_back(s->greeting(15000));
  for (const e2e::Reply& hello : hellos) ASSERT_FALSE(hello.final.empty()) << hello.dump();
  auto greeted = Clock::now();
  for (auto& s : silent) EXPECT_TRUE(s->waitClosed(5000));
  // Somewhat under the two seconds of idleTimeout, because the clock starts only after both
  // greetings were read. It shows that the peers were not cut at once.
  EXPECT_GE(msSince(greeted), 1500);
  EXPECT_TRUE(instance().waitForLog("connection idle for 2 s since its greeting: closed"));
  auto next = instance().connect(e2e::Connection::Entry::kArdp);
  e2e::Reply hello = next->greeting(5000);
  EXPECT_FALSE(contains(hello.final, "users (the maximum) are already connected")) << hello.dump();
  // Closed before the count, or the daemon would still hold this connection's descriptor.
  next->close();
  EXPECT_TRUE(backToIdle(5000)) << held();
}

TEST_F(SilentPeersTest, AnIdleSessionGivesItsPlaceBack) {
  auto idle = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_FALSE(idle->greeting().final.empty());
  ASSERT_TRUE(idle->command("newSession").ok());
  auto waiting = instance().connect(e2e::Connection::Entry::kArdp);
  ASSERT_FALSE(waiting->greeting().final.empty());
  auto start = Clock::now();
  // The second session waits for the only place, then gets it when the
  // idle holder is cut.
  e2e::Reply made = waiting->command("newSession", 10000);
  EXPECT_TRUE(made.ok()) << made.dump();
  // The rank shows that the session really queued and did not find a free place.
  EXPECT_TRUE(made.hasLine("HINT rank 1")) << made.dump();
  // The idle peer's two seconds began with its own newSession, a little before start, hence the
  // lower bound of 1500 ms.
  EXPECT_GE(msSince(start), 1500);
  EXPECT_TRUE(idle->waitClosed(2000));
  EXPECT_TRUE(instance().waitForLog("connection idle for 2 s: closed"));
  // The one that waits and then works is not cut while it works.
  EXPECT_TRUE(waiting->command("noop").ok());
}

// One writer and an idle limit of one second: the first burn holds the writer while it waits for a
// disc, and the second waits for the writer.
class WaitingJobTest : public burntest::BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.config.push_back("idleTimeout=1");
    o.labInit = {"--writers", "1", "--readers", "0"};
    return o;
  }
};

TEST_F(WaitingJobTest, ConnectionsWhoseJobRunsOrWaitsAreNeverCut) {
  auto first = sessionWith("WAITS-FOR-A-DISC");
  auto second = sessionWith("WAITS-FOR-THE-WRITER");
  std::vector<std::string> seen1, seen2;
  ASSERT_TRUE(first->sendLine("burnSession"));
  // The second burn may be sent only after this hint; otherwise it could get the writer first and
  // the roles would be swapped.
  ASSERT_TRUE(readUntil(*first, "HINT writer reserved", seen1)) << ::testing::PrintToString(seen1);
  ASSERT_TRUE(second->sendLine("burnSession"));
  ASSERT_TRUE(readUntil(*second, "HINT rank", seen2)) << ::testing::PrintToString(seen2);
  // Both say nothing for longer than their idle limit.
  std::this_thread::sleep_for(milliseconds(3000));
  // No disc was in the drive until now. With autoload on, the one insert serves both burns, which
  // run one after the other on the single writer.
  sim({"autoload", "on"});
  sim({"insert", "0", "CD-R"});
  e2e::Reply r1 = first->readReply(180000);
  EXPECT_EQ(r1.final, "OK cdrecord success") << r1.dump();
  e2e::Reply r2 = second->readReply(180000);
  EXPECT_EQ(r2.final, "OK cdrecord success") << r2.dump();
}
