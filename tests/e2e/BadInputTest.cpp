// The daemon under input nobody should send but somebody will: signals in a
// storm during a reload and during a burn, a spool directory removed under
// the running daemon. Each time: a clear log line, no crash, the next job
// served, and nothing stored lost.
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "BurnSupport.h"
#include "TestFiles.h"
#include "WebSupport.h"
#include "core/Sanitizer.h"

namespace {

using burntest::linesOf;
using burntest::readFile;
using e2e::Reply;
using webe2e::contains;

class BadInputTest : public burntest::BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.adminPassword = "Sesame7";
    return o;
  }

  // SIGHUP count times, a few milliseconds apart.
  void hangups(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(instance().signal(SIGHUP));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void burnsADisc(const std::string& marker) {
    sim({"insert", "0", "CD-R"});
    auto c = sessionWith(marker);
    Reply burnt = c->command("burnSession", 120000);
    EXPECT_EQ(burnt.final, "OK cdrecord success") << burnt.dump();
    EXPECT_FALSE(discsHolding(marker).empty());
  }
};

TEST_F(BadInputTest, HangupsDuringAReloadAndABurnChangeNothing) {
  std::string before = readFile(instance().configFile());
  // The post reloads at once (no connection is open): the drive scan runs
  // while the signals come.
  std::thread storm([&] { hangups(30); });
  webe2e::HttpAnswer saved = webe2e::post(instance().port(), "/config/general.html",
                                          "historyLength=7&password=Sesame7&submit=save");
  storm.join();
  EXPECT_TRUE(contains(saved.statusLine(), " 200 ")) << saved.raw;
  EXPECT_TRUE(waitForLog("Config::reload() started"));
  // Signals that arrive while one is pending are one: some lines, not 30.
  EXPECT_TRUE(waitForLog("sigHupHandler: reopening the log file")) << instance().log();
  std::string after = readFile(instance().configFile());
  EXPECT_TRUE(contains(after, "historyLength=7\n")) << after;
  for (const std::string& line : linesOf(before)) {
    if (line.rfind("historyLength=", 0) != 0) {
      EXPECT_TRUE(contains(after, line + "\n")) << line;
    }
  }

  sim({"insert", "0", "CD-R"});
  auto c = sessionWith("burnt through hangups");
  ASSERT_TRUE(c->sendLine("burnSession"));
  hangups(30);
  Reply burnt = c->readReply(120000);
  EXPECT_EQ(burnt.final, "OK cdrecord success") << burnt.dump();
  EXPECT_FALSE(discsHolding("burnt through hangups").empty());
  EXPECT_TRUE(instance().running());
  EXPECT_EQ(instance().stop(), 0);
}

TEST_F(BadInputTest, ASpoolDirectoryRemovedUnderTheDaemonIsSaidAndMadeAgain) {
  auto open = session();
  upload(*open, "before.txt", "stored before\n");
  ASSERT_EQ(e2e::runProgram({"/bin/rm", "-rf", instance().spoolDir()}).status, 0);

  // The session whose directory went is told so on its next file.
  ASSERT_TRUE(open->sendLine("putFile after.txt 6 644 0"));
  ASSERT_TRUE(open->sendBytes("after\n"));
  EXPECT_EQ(open->readReply().final, "ERR cannot open file");
  EXPECT_TRUE(waitForLog(": cannot make its track ")) << instance().log();
  open->close();

  // The next session makes the spool again and is burnt as any other.
  burnsADisc("after the spool went");
  EXPECT_TRUE(waitForLog("spool directory " + instance().spoolDir() +
                         " was removed under the running daemon, with every session in it; made again"))
      << instance().log();
  struct stat st {};
  ASSERT_EQ(::stat(instance().spoolDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(contains(webe2e::get(instance().port(), "/status.html").statusLine(), " 200 "));
  EXPECT_EQ(instance().stop(), 0);
}

// The daemon's system clock, moved at will: libfaketime reads the offset
// from a file at every call; the steady clock stays true.
class ClockJumpTest : public BadInputTest {
 protected:
  static constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BadInputTest::options();
    offsetFile = clockTree.path() + "/offset";
    testsupport::writeFile(offsetFile, "+0\n");
    o.env = {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME_TIMESTAMP_FILE=" + offsetFile, "FAKETIME_NO_CACHE=1",
             "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    return o;
  }
  bool startAtSetUp() override { return false; }
  void SetUp() override {
    // A sanitizer's runtime must be the first library loaded.
    if (sanitizer::kActive) GTEST_SKIP() << "a sanitizer build takes no preloaded library";
    if (::access(kFaketime, R_OK) != 0) GTEST_SKIP() << kFaketime << " is not installed (package faketime)";
    BadInputTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(instance().start()) << instance().startError() << instance().daemonOutput();
  }
  void moveClock(const std::string& offset) { testsupport::writeFile(offsetFile, offset + "\n"); }

  testsupport::TempTree clockTree{"ard-clock"};
  std::string offsetFile;
};

TEST_F(ClockJumpTest, NeitherEndsNorStretchesTheWaitForAMedium) {
  auto c = sessionWith("after the clock jumped");
  ASSERT_TRUE(c->sendLine("burnSession"));
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*c, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
  // Two hours on: past the ten minutes of the wait by the system clock.
  moveClock("+2h");
  EXPECT_TRUE(waitForLog("the system clock moved by ")) << instance().log();
  EXPECT_FALSE(contains(instance().log(), "reservation timeout"));
  sim({"insert", "0", "CD-R"});
  Reply burnt = c->readReply(120000);
  EXPECT_EQ(burnt.final, "OK cdrecord success") << burnt.dump() << instance().log();
  EXPECT_FALSE(discsHolding("after the clock jumped").empty());
  moveClock("+0");
  EXPECT_EQ(instance().stop(), 0);
}

}  // namespace
