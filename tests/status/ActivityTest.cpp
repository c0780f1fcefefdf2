/*
 * Checks what is reported about drives, waiting jobs and held uploads while work goes on. The
 * tests set shared state by hand, namely the job registry, the writer table, the writer queues and
 * the medium inventory, and read it back through driveViews(), queueViews(), heldViews() or the
 * blocks of the status page. That state outlives a single test, so the fixture resets it on both
 * sides. Drives are indexed from 0 in the writer table but numbered from 1 in the views.
 */
#include "status/Activity.h"

#include <gtest/gtest.h>

#include "../web/WebFixture.h"
#include "queues/WriterProgress.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "status/Status.h"

using webtest::contains;

namespace {

// Provides two equal writers at index 0 and 1 and a reader at index 2, which has a CD speed but no
// capabilities. SetUp and TearDown rebuild the queues after changing the writers, so that the
// queues match the configured drives.
class Activity : public webtest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    jobs().reset();
    inventory().clear();
    Writer w;
    w.displayName = "ARDSIM DVD-RW";
    w.capabilities = "CD-R, CD-RW, ";
    // This list is wider than the capabilities: DVD-RAM and BD-R stand only here, so a view built
    // from it alone would show four kinds instead of two.
    w.media = "CD-R, CD-RW, DVD-RAM, BD-R";
    w.speed[kCDR] = 24;
    w.speed[kCDRW] = 10;
    Writer reader;
    reader.displayName = "ARDSIM DVD-ROM";
    reader.speed[kCD] = 48;
    config().setWriters({w, w, reader});
    rebuildWriterQueues();
  }
  void TearDown() override {
    webtest::freeWriters();
    config().setWriters({});
    rebuildWriterQueues();
    jobs().reset();
    inventory().clear();
    Installation::TearDown();
  }
  // Registers a job and returns the id it was given. Tests store that id in a WriterState, and the
  // drive view finds the user and size of the job through it.
  static long long job(int connectionNo, const char* user, long long size = 0, const char* medium = "") {
    JobRecord j;
    j.connectionNo = connectionNo;
    j.user = user;
    j.sizeBytes = size;
    j.medium = medium;
    return jobs().accept(j);
  }
};

}  // namespace

TEST_F(Activity, DrivesTellTheirJobProgressSpeedAndTimeLeft) {
  long long id = job(2, "alice", 100LL << 20);
  WriterState& w = writerTable().at(0);
  w.jobId = id;
  w.state = kWriting;
  w.percent = 25;
  MediumRecord cd;
  cd.present = true;
  cd.kind = "CD-R";
  inventory().record(0, cd);
  // Speed and time left depend on elapsed time, so more than a second passes before both are
  // expected to be above zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // No figures from the tool: the share of the session.
  DriveView v = driveViews()[0];
  EXPECT_EQ(v.number, 1);
  EXPECT_EQ(v.state, "writing");
  EXPECT_EQ(v.jobId, id);
  EXPECT_EQ(v.user, "alice");
  EXPECT_EQ(v.percent, 25);
  EXPECT_EQ(v.totalBytes, 100LL << 20);
  // 25 percent of the 100 MiB job.
  EXPECT_EQ(v.writtenBytes, 25LL << 20);
  EXPECT_GT(v.speedBytesPerSecond, 0);
  EXPECT_GT(v.speedFactor, 0);
  EXPECT_GT(v.etaSeconds, 0);
  // The kinds it writes are those the server writes.
  EXPECT_EQ(v.writes, (std::vector<std::string>{"CD-R", "CD-RW"}));

  // The tool's figures win; a new step forgets them.
  w.setAmounts(60LL << 20, 80LL << 20);
  v = driveViews()[0];
  // The percentage is still 25 and the job still 100 MiB, so 60 of 80 can only come from
  // setAmounts().
  EXPECT_EQ(v.writtenBytes, 60LL << 20);
  EXPECT_EQ(v.totalBytes, 80LL << 20);
  w.state = kFixating;
  v = driveViews()[0];
  EXPECT_EQ(v.state, "fixating");
  // -1 means unknown: neither the old amounts nor a share of the job's size may be shown for the
  // new step.
  EXPECT_EQ(v.writtenBytes, -1);
  EXPECT_EQ(v.totalBytes, -1);

  // Waiting for a medium: the time left, no progress.
  w.state = kReserved;
  w.reservationDeadline = static_cast<long long>(std::time(nullptr)) + 90;
  v = driveViews()[0];
  EXPECT_EQ(v.state, "waitingForMedium");
  EXPECT_EQ(v.percent, -1);
  // Two seconds of slack for the time between setting the deadline and reading the view.
  EXPECT_GE(v.reservationLeftSeconds, 88);
  EXPECT_LE(v.reservationLeftSeconds, 90);

  EXPECT_EQ(driveViews()[2].state, "free");
  EXPECT_FALSE(driveViews()[2].writer);
  EXPECT_TRUE(listsReader(driveViews()));
}

TEST_F(Activity, UsersAreLeftOutWhileShowUsersIsOff) {
  long long id = job(2, "alice");
  writerTable().at(0).jobId = id;
  writerTable().at(0).state = kWriting;
  config().withItem(key::showUsers, [](ConfigItem& i) { i.activeValue = std::make_unique<Boolean>(false); });
  EXPECT_EQ(driveViews()[0].user, "");
  // Only the name is withheld; the job id stays visible.
  EXPECT_EQ(driveViews()[0].jobId, id);
}

TEST_F(Activity, TheQueueSaysWhatEachJobWaitsFor) {
  // Job 1 holds writer 0 and waits for its medium; job 2 holds writer 1
  // and writes; job 3 waits in both queues.
  long long one = job(1, "alice", 0, "CD-RW");
  long long two = job(2, "bob");
  long long three = job(3, "carol");
  WriterQueues& queues = writerQueues();
  queues.enqueue(100, "CD-R", 0, 0);
  // The last argument ties an entry to one writer. Entry 300 below leaves it out and therefore
  // stands in the queues of both.
  queues.enqueue(200, "CD-R", 0, 1);
  queues.enqueue(300, "CD-R", 0);
  JobRegistry::Mark waiting = jobs().waitForWriter(300);
  WriterState& a = writerTable().at(0);
  WriterState& b = writerTable().at(1);
  a.jobId = one;
  a.state = kReserved;
  a.reservationDeadline = static_cast<long long>(std::time(nullptr)) + 600;
  b.jobId = two;
  b.state = kWriting;

  std::vector<QueueView> q = queueViews();
  // Job two is writing and so waits for nothing, which leaves jobs one and three.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].rank, 0);
  EXPECT_EQ(q[0].jobId, one);
  EXPECT_EQ(q[0].waitsFor, "medium");
  // The medium is the one in the job's record; the queue entry was made for CD-R.
  EXPECT_EQ(q[0].medium, "CD-RW");
  EXPECT_EQ(q[0].drive, 1);
  EXPECT_EQ(q[0].user, "alice");
  EXPECT_EQ(q[1].rank, 1);
  EXPECT_EQ(q[1].jobId, three);
  EXPECT_EQ(q[1].waitsFor, "writer");

  // Both writers it could take wait for their users' media.
  b.state = kReserved;
  b.reservationDeadline = static_cast<long long>(std::time(nullptr)) + 600;
  q = queueViews();
  // Job two is listed again now that its drive is reserved, and job three moves to the last place.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[2].waitsFor, "reservation");

  // Claimed: it leaves the queue.
  queues.remove(100);
  queues.remove(200);
  // With 100 and 200 gone, nobody is ahead of entry 300 in either queue, and the list shrinks from
  // three to two.
  EXPECT_EQ(queueViews().size(), 2u);
  queues.remove(300);
}

TEST_F(Activity, HeldUploadsNameTheBurningDrive) {
  writerTable().at(1).state = kWriting;
  writerTable().at(1).percent = 10;
  // Without noted progress the writing drive would count as stalled, and burningWriter() would
  // return -1.
  writerprogress::noteProgress(1);
  EXPECT_EQ(writerTable().burningWriter(), 1);
  JobRegistry::Mark held = jobs().holdUpload(4, ":Linux-pc", writerTable().burningWriter());
  std::vector<HeldView> h = heldViews();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].drive, 2);
  EXPECT_EQ(h[0].user, "Linux-pc");  // an anonymous owner by its identity
  std::string block = status().heldBlock().str();
  EXPECT_TRUE(contains(block, "Linux-pc &middot; <i18n>for drive</i18n> 2")) << block;
}

// A writing drive whose tool went quiet is stalled, and holds no upload.
TEST_F(Activity, AWritingDriveWithoutProgressIsStalled) {
  struct Case {
    WriterStateCode state;
    bool progressing;
    // Empty where the question does not apply, which differs from false: only a writing drive can
    // be stalled or not.
    std::optional<bool> stalled;
  };
  const Case cases[] = {
      {kWriting, true, false},
      {kWriting, false, true},
      {kFixating, false, std::nullopt},  // silent by nature
      {kFree, false, std::nullopt},
  };
  WriterState& w = writerTable().at(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << (c.progressing ? ", progressing" : ", quiet"));
    w.state = c.state;
    w.percent = 30;
    // Drops the progress noted by the case before; otherwise the quiet writing drive would still
    // look busy.
    writerprogress::forget(1);
    if (c.progressing) writerprogress::noteProgress(1);
    EXPECT_EQ(driveViews()[1].stalled, c.stalled);
    // An empty optional does not equal false, so index 1 is expected only for the drive that is
    // writing and progressing.
    EXPECT_EQ(writerTable().burningWriter(), c.stalled == false ? 1 : -1);
  }
  writerprogress::forget(1);
}

TEST_F(Activity, StatusPageBlocks) {
  long long id = job(1, "alice", 0, "DVD+R");
  WriterState& a = writerTable().at(0);
  a.jobId = id;
  a.state = kReserved;
  a.reservationDeadline = static_cast<long long>(std::time(nullptr)) + 600;
  EXPECT_EQ(status().drivesTitle().str(), "<i18n>Drives</i18n>");
  std::string queue = status().queueBlock().str();
  EXPECT_TRUE(contains(queue, "<i18n>a medium</i18n>: DVD+R (<i18n>drive</i18n> 1)")) << queue;
  EXPECT_TRUE(contains(queue, ">alice</td>")) << queue;
  EXPECT_TRUE(contains(queue, ">" + std::to_string(id) + "</td>")) << queue;
  a.state = kFree;
  a.reservationDeadline = 0;
  // The job is still registered, but with its drive free and no queue entry it no longer waits.
  EXPECT_TRUE(contains(status().queueBlock().str(), "<i18n>Nobody waits.</i18n>"));

  MediumRecord m;
  m.present = true;
  m.kind = "CD-R";
  m.status = "appendable";
  m.capacityBytes = 700LL << 20;
  m.usedBytes = 100LL << 20;
  m.freeBytes = 600LL << 20;
  m.hasUserId = true;
  m.userId = "secret";
  m.seenAt = std::time(nullptr);
  m.jobId = id;
  inventory().record(0, m);
  std::string media = status().mediaBlock().str();
  EXPECT_TRUE(contains(media, "CD-R (<i18n>user ID</i18n>)")) << media;
  // The page tells that the medium has a user ID, never which one.
  EXPECT_FALSE(contains(media, "secret"));
  EXPECT_TRUE(contains(media, ">700.0 MB</td>")) << media;
  EXPECT_TRUE(contains(media, ">600.0 MB</td>")) << media;
  // Only drive 0 has an inventory record; the others have none yet.
  EXPECT_TRUE(contains(media, "<i18n>not looked at yet</i18n>")) << media;

  // With the reader gone from the configuration, the title changes from drives to writers.
  config().setWriters({config().writers()[0]});
  EXPECT_EQ(status().drivesTitle().str(), "<i18n>Writers</i18n>");
}
