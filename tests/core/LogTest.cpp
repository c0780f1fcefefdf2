/*
 * Writes through a Log into a temporary directory and reads the resulting file back to check what
 * was kept, dropped, joined or moved away. Each test begins at level 3 without the support record
 * and reconfigures the log where it needs something else. The file and the support record are
 * checked separately, because a line too verbose for the one may still enter the other. The
 * rotation tests fix the time zone and the clock, since the day of a line decides which file it
 * lands in.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TempTree.h"
#include "core/Files.h"
#include "core/Log.h"

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.setDirectory(dir_.string());
    log_.configure(3, false, "");
    // The log is opened last, once its directory and level are set.
    log_.open(false);
  }

  std::string text() { return readWholeFile((dir_ / "log").string()).value_or(""); }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::istringstream in(text());
    // The first 17 columns hold time, thread and level, and are cut so that tests compare bare
    // messages. A line without a space in column 6 has no such prefix and is kept whole.
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 17 && l[6] == ' ' ? l.substr(17) : l);
    return out;
  }

  testsupport::TempTree tree_{"logtest"};
  // Declared after tree_ because members are initialised in order of declaration and this one
  // takes its path from the tree.
  fs::path dir_{tree_.path()};
  Log log_;
};

}  // namespace

TEST_F(LogTest, LevelsAndSupportRecord) {
  log_.write(4, "too verbose");
  log_.write(3, "notice");
  EXPECT_EQ(messages(), std::vector<std::string>{"notice"});
  log_.configure(3, true, "");
  log_.write(4, "kept for support");
  // The level is still 3, so the file does not change; only the support record takes the line of
  // level 4.
  EXPECT_EQ(messages(), std::vector<std::string>{"notice"});
  EXPECT_NE(log_.takeSupportRecord().str().find("kept for support"), std::string::npos);
}

// The first line is written at once and the two repeats are only counted. Their number appears
// when a different line arrives, before that line.
TEST_F(LogTest, RepeatsCollapse) {
  for (int i = 0; i < 3; ++i) log_.write(1, "same");
  log_.write(1, "other");
  EXPECT_EQ(messages(), (std::vector<std::string>{"same", "repeated 2 times", "other"}));
}

TEST_F(LogTest, NewlinesBecomeBreaks) {
  log_.write(1, "a\nb\nc");
  EXPECT_EQ(messages(), std::vector<std::string>{"a<br>b<br>c"});
}

TEST_F(LogTest, PrefixShowsTimeThreadAndLevel) {
  log_.write(2, "x");
  std::string line = text();
  // Six digits of time, " T", five digits of thread, " L2" and one separator add up to the 17
  // columns that messages() cuts.
  ASSERT_GE(line.size(), 17u);
  EXPECT_EQ(line.substr(6, 2), " T");
  EXPECT_EQ(line.substr(13, 3), " L2");
  for (int i : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12})
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[static_cast<size_t>(i)]))) << i;
}

// At level 3 a channel stays silent unless the configured text contains its name, as "xProcessy"
// contains "Process". At level 9 the channel needs no such text, so "threads" is written with an
// empty one.
TEST_F(LogTest, ChannelsBySubstringOrLevel) {
  log_.channel("Process", "start %d", 1);
  log_.configure(3, false, "xProcessy");
  log_.channel("Process", "start %d", 2);
  log_.configure(9, false, "");
  log_.channel("threads", "%s", "terminated");
  EXPECT_EQ(messages(), (std::vector<std::string>{"Process start 2", "threads terminated"}));
}

TEST_F(LogTest, RotatesAtTheChangeOfDay) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  log_.configure(3, false, "");
  // 2004-03-06 23:59:00 UTC, then just after midnight.
  log_.setClockForTest(1078617540);
  log_.write(1, "before midnight");
  // The clock moves on by 120 seconds, from 23:59:00 to 00:01:00. The rotation happens on the next
  // write, and the old file is named after the day that ended.
  log_.setClockForTest(1078617660);
  log_.write(1, "after midnight");
  EXPECT_TRUE(fs::exists(dir_ / "log-20040306.txt"));
  std::string old = readWholeFile((dir_ / "log-20040306.txt").string()).value_or("");
  EXPECT_NE(old.find("before midnight"), std::string::npos);
  // The closing line names the file by its new name, not as "log".
  EXPECT_NE(old.find("End of " + (dir_ / "log-20040306.txt").string()), std::string::npos);
  EXPECT_EQ(messages(), std::vector<std::string>{"after midnight"});

  // A second rotation for the same day takes the next letter.
  log_.setClockForTest(1078617540);
  log_.write(1, "again before");
  log_.setClockForTest(1078617660);
  log_.write(1, "again after");
  // The letter follows the whole name, extension included, so the first file of that day is not
  // overwritten.
  EXPECT_TRUE(fs::exists(dir_ / "log-20040306.txta"));
  log_.setClockForTest(0);
}

// The same change of day as in the test before, but at level 1 the log goes on in one file.
TEST_F(LogTest, NoRotationAtLevelOne) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  log_.configure(1, false, "");
  log_.setClockForTest(1078617540);
  log_.write(1, "before");
  log_.setClockForTest(1078617660);
  log_.write(1, "after");
  EXPECT_FALSE(fs::exists(dir_ / "log-20040306.txt"));
  log_.setClockForTest(0);
}

TEST_F(LogTest, SupportRecordKeepsHeadAndCutsTheMiddle) {
  log_.configure(1, true, "");
  for (int i = 0; i < 10; ++i) log_.write(5, String::tmp + "head " + i);
  log_.write(5, "waiting for request...");
  for (int i = 0; i < 1200; ++i) log_.write(5, String::tmp + "line " + i);
  std::string record = log_.takeSupportRecord().str();
  EXPECT_NE(record.find("head 0"), std::string::npos);
  EXPECT_NE(record.find("<-- cut -->"), std::string::npos);
  EXPECT_NE(record.find("line 1199"), std::string::npos);
  EXPECT_EQ(record.find("line 5\n"), std::string::npos);
  // Taking it cuts the record back to its head.
  std::string again = log_.takeSupportRecord().str();
  EXPECT_NE(again.find("head 0"), std::string::npos);
  EXPECT_EQ(again.find("line 1199"), std::string::npos);
}

TEST_F(LogTest, ErrorMarksTheRecord) {
  log_.configure(1, true, "");
  log_.error("job failed");
  std::string record = log_.takeSupportRecord().str();
  // The marker must follow the message directly, so the place of the error can be found in a long
  // record.
  EXPECT_NE(record.find("job failed\n--> error\n"), std::string::npos);
}

// An open descriptor follows a renamed file, so without the reopen "two" would go to log.old.
// After it a new file named "log" is begun.
TEST_F(LogTest, ReopenAfterTheFileWasMoved) {
  log_.write(1, "one");
  fs::rename(dir_ / "log", dir_ / "log.old");
  log_.reopen();
  log_.write(1, "two");
  EXPECT_EQ(messages(), std::vector<std::string>{"two"});
}
