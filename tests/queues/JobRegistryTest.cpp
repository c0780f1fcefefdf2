/*
 * Tests the job registry: the numbers it hands out, the states a job passes through, and the marks
 * that show what is being waited for. A job is accepted on a connection, claimed when it starts to
 * run, and finished with a result text from which its final state follows. The tests share the one
 * registry behind jobs(), so the fixture empties it around each test. The last number given is
 * also kept in a file, which the tests write, damage or block to imitate restarts.
 */
#include "queues/JobRegistry.h"

#include <gtest/gtest.h>

#include "../web/WebFixture.h"

namespace {

class JobNumbers : public webtest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    jobs().reset();
  }
  void TearDown() override {
    jobs().reset();
    Installation::TearDown();
  }
  // A job is accepted with nothing but its connection number. A test that wants two open jobs
  // passes different connections, because a second job on the same one ends the first as failed.
  static long long accept(int connectionNo = 1) {
    JobRecord job;
    job.connectionNo = connectionNo;
    return jobs().accept(job);
  }
  std::string numberFile() { return webtest::readFile(path("log/lastJobId")); }
};

}  // namespace

TEST_F(JobNumbers, GrowAcrossRestartsAndNeverComeTwice) {
  // The first number is one above the larger of the file's number and historyMax: 7 and 12 give
  // 13. A file that holds no usable number counts as 0, so "junk" with a history of 5 gives 6, and
  // so do a negative number and one with too many digits for a long long.
  struct Case {
    const char* file;      // the number file at start-up, nullptr: none
    long long historyMax;  // the highest number the history holds
    long long first;       // the first number given
  } cases[] = {
      {nullptr, 0, 1},
      {"7\n", 0, 8},
      {"7\n", 12, 13},    // an old file: the history knows more
      {nullptr, 12, 13},  // a lost file
      {"junk\n", 5, 6},   // a damaged file
      {"", 0, 1},
      {"-4\n", 0, 1},
      {"9999999999999999999999\n", 3, 4},
      {"12\n", 1000000000000000, 13},  // a damaged history line is no job's number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // Emptying the registry stands for a restart: whatever it remembered from the previous row is
    // gone, and only the file and the noted history can set the next number.
    jobs().reset();
    ::unlink(path("log/lastJobId").c_str());
    if (c.file) webtest::writeFile(path("log/lastJobId"), c.file);
    jobs().noteUsedId(c.historyMax);
    EXPECT_EQ(accept(), c.first);
    // The file holds the last number given, not the next one, and is already up to date when
    // accept() returns.
    EXPECT_EQ(numberFile(), std::to_string(c.first) + "\n");
    EXPECT_EQ(accept(2), c.first + 1);
    EXPECT_EQ(numberFile(), std::to_string(c.first + 1) + "\n");
  }
}

TEST_F(JobNumbers, AFileThatCannotBeWrittenLosesNothingElse) {
  ::chmod(path("log").c_str(), 0500);
  bool root = ::geteuid() == 0;
  // Numbering goes on from memory: the second job gets 2 although 1 may never have reached the
  // file. EXPECT rather than ASSERT lets a failing test still get to the chmod that restores the
  // directory.
  EXPECT_EQ(accept(), 1);
  EXPECT_EQ(accept(2), 2);
  ::chmod(path("log").c_str(), 0755);
  // Root writes anyway; anybody else is refused, and the log says so.
  if (!root) {
    EXPECT_TRUE(webtest::contains(log(), "job numbers: cannot write")) << log();
  }
}

TEST_F(JobNumbers, TheEndSaysHowTheJobEnded) {
  // "OK" outweighs a cancel request, and a result that says "cancelled" needs no request. With
  // other results the request decides: "reservation timeout" is a failure without one and a
  // cancellation with one.
  struct Case {
    const char* result;
    bool cancelAsked;
    JobState state;
  } cases[] = {
      {"OK", false, JobState::kDone},
      {"OK", true, JobState::kDone},  // done before the cancel took
      {"waiting for writer cancelled", false, JobState::kCancelled},
      {"reservation cancelled", false, JobState::kCancelled},
      {"reservation timeout", false, JobState::kFailed},
      {"reservation timeout", true, JobState::kCancelled},
      {"", false, JobState::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    long long id = accept();
    EXPECT_EQ(jobs().find(id)->state, JobState::kQueued);
    // Claiming goes by connection, not by job number: it returns the job waiting on connection 1
    // and sets it running.
    EXPECT_EQ(jobs().claimed(1), id);
    EXPECT_EQ(jobs().find(id)->state, JobState::kRunning);
    if (c.cancelAsked) {
      EXPECT_TRUE(jobs().requestCancel(id, "boss"));
      EXPECT_TRUE(jobs().cancelRequested(1));
      EXPECT_FALSE(jobs().cancelRequested(2));
    }
    jobs().finish(id, c.result);
    std::optional<JobRecord> ended = jobs().find(id);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->state, c.state);
    EXPECT_NE(ended->endedAt, 0);
    // Holds for the row with an empty result too, so finish() has to put some text in its place.
    EXPECT_FALSE(ended->result.empty());
    EXPECT_EQ(jobs().currentOf(1), 0);
    // The request ends with its job. If it stayed on the connection, the next row's job would
    // start out cancelled.
    EXPECT_FALSE(jobs().cancelRequested(1));
    EXPECT_FALSE(jobs().requestCancel(id, "boss"));  // ended jobs are not cancelled
  }
  // The sums over the seven rows above, 2 + 3 + 2, counted from the reset in SetUp().
  EXPECT_EQ(jobs().endedCount(JobState::kDone), 2);
  EXPECT_EQ(jobs().endedCount(JobState::kCancelled), 3);
  EXPECT_EQ(jobs().endedCount(JobState::kFailed), 2);
}

TEST_F(JobNumbers, EndedJobsAreKeptForAWhile) {
  long long first = accept();
  jobs().finish(first, "OK");
  // Together with the first job this ends one more than is kept, so exactly the oldest drops out
  // and first + 1 is the oldest one left.
  for (size_t i = 0; i < JobRegistry::kEndedKept; ++i) jobs().finish(accept(), "OK");
  EXPECT_FALSE(jobs().find(first).has_value());
  EXPECT_EQ(jobs().ended().size(), JobRegistry::kEndedKept);
  EXPECT_TRUE(jobs().find(first + 1).has_value());
}

TEST_F(JobNumbers, AConnectionRunsOneJobAtATime) {
  long long stale = accept(5);
  long long next = accept(5);
  EXPECT_EQ(jobs().currentOf(5), next);
  EXPECT_EQ(jobs().find(stale)->state, JobState::kFailed);
}

TEST_F(JobNumbers, MarksLastAsLongAsTheirHolders) {
  long long id = accept(3);
  {
    // Queue entries are the connection number times 100 plus a small number, negative for readers:
    // 301 and -300 both belong to connection 3 and so lead to its job.
    JobRegistry::Mark writer = jobs().waitForWriter(301);
    JobRegistry::Mark reader = jobs().waitForWriter(-300);
    JobRegistry::Mark spool = jobs().waitForSpool(9, ":pc-host");
    JobRegistry::Mark held = jobs().holdUpload(9, "alice", 2);
    std::vector<QueueWait> waits = jobs().waits();
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[0].jobId, id);
    EXPECT_EQ(waits[0].connectionNo, 3);
    EXPECT_EQ(waits[1].jobId, id);  // a copy's wait for its reading drive
    EXPECT_EQ(waits[2].what, QueueWait::kSpool);
    EXPECT_EQ(waits[2].owner, ":pc-host");
    ASSERT_EQ(jobs().heldUploads().size(), 1u);
    EXPECT_EQ(jobs().heldUploads()[0].writer, 2);
    // A moved mark still stands for one wait: the count stays at 3, neither dropped by the move
    // nor doubled by having two objects.
    JobRegistry::Mark moved = std::move(writer);
    EXPECT_EQ(jobs().waits().size(), 3u);
  }
  // The job itself is still open here; the entries went away because the marks were destroyed at
  // the end of the block.
  EXPECT_TRUE(jobs().waits().empty());
  EXPECT_TRUE(jobs().heldUploads().empty());
}
