// Queue and WriterQueues: ranks, removal, the capacity limit, enqueueing by
// medium and speed, claiming, and the queue set rebuild.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "QueueTestSupport.h"
#include "core/Exception.h"
#include "queues/Queue.h"
#include "queues/WriterWait.h"

using queuetest::Installation;
using queuetest::writer;

namespace {

// A step on one queue and the ranks expected after it.
struct Step {
  char op;  // 'a' add, 'r' remove
  int entry;
  std::vector<std::pair<int, int>> ranks;  // entry, expected rank
};

TEST(Queue, RanksFollowArrivalAndRemoval) {
  const Step steps[] = {
      {'a', 101, {{101, 0}, {201, Queue::kAbsent}}},
      {'a', 201, {{101, 0}, {201, 1}}},
      {'a', -301, {{-301, 2}}},
      {'r', 999, {{101, 0}, {201, 1}, {-301, 2}}},  // absent: ignored
      {'r', 101, {{201, 0}, {-301, 1}, {101, Queue::kAbsent}}},
      {'a', 201, {{201, 0}}},             // a second occurrence
      {'r', 201, {{201, 1}, {-301, 0}}},  // only the first goes
      {'r', -301, {{201, 0}, {-301, Queue::kAbsent}}},
  };
  Queue queue;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << n++ << " " << step.op << " " << step.entry);
    if (step.op == 'a')
      queue.add(step.entry);
    else
      queue.remove(step.entry);
    for (auto [entry, rank] : step.ranks) EXPECT_EQ(queue.getRank(entry), rank) << "entry " << entry;
  }
}

TEST(Queue, ThousandEntriesAreTheLimit) {
  Queue queue;
  for (int i = 0; i < Queue::kCapacity; ++i) queue.add(100 + i);
  try {
    queue.add(5000);
    FAIL() << "the 1001st entry was taken";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "too many users at the same time");
  }
  EXPECT_EQ(queue.size(), Queue::kCapacity);
  EXPECT_EQ(queue.getRank(5000), Queue::kAbsent);
  EXPECT_EQ(queue.getRank(100 + Queue::kCapacity - 1), Queue::kCapacity - 1);
  queue.remove(100);
  queue.add(5000);
  EXPECT_EQ(queue.getRank(5000), Queue::kCapacity - 1);
}

class WriterQueuesTest : public Installation {
 protected:
  // Writer 0 writes CD only (CD-R 8, CD-RW 4), writer 1 CD and DVD+R/RW
  // (CD-R 4, DVD+R 4), writer 2 only reads.
  void SetUp() override {
    Installation::SetUp();
    load("logLevel = 1\n",
         {writer("CD WRITER", {16, 8, 4, 0, 0, 0, 0, 0}, 0), writer("DVD WRITER", {16, 4, 4, 0, 0, 0, 4, 4}, 1),
          writer("READER", {32, 0, 0, 0, 0, 0, 0, 0}, 2)});
  }
};

TEST_F(WriterQueuesTest, EnqueueTakesEveryQualifyingWriter) {
  struct Case {
    const char* medium;
    int speed;
    std::vector<int> queuedOn;  // writer indexes, empty: refused
    const char* error;
  };
  const Case cases[] = {
      {"CD-R", 0, {0, 1}, nullptr},
      {"", 0, {0, 1}, nullptr},  // empty means CD-R
      {nullptr, 1, {0, 1}, nullptr},
      {"CD-R", 8, {0}, nullptr},
      {"CD-R", 5, {0}, nullptr},
      {"CD-RW", 4, {0, 1}, nullptr},
      {"DVD+R", 4, {1}, nullptr},
      {"DVD+RW", 0, {1}, nullptr},
      {"CD", 16, {0, 1, 2}, nullptr},
      {"DVD+R", 8, {}, "No 8x DVD+R writer available!"},
      {"DVD-R", 0, {}, "No 0x DVD-R writer available!"},
      {"CD-R", 9, {}, "No 9x CD-R writer available!"},
      {"cd-r", 1, {}, "No 1x cd-r writer available!"},  // exact spelling only
      {"BD-R", 1, {}, "No 1x BD-R writer available!"},
  };
  int entry = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.medium ? c.medium : "(null)") << " at " << c.speed);
    WriterQueues queues(3);
    entry += 100;
    if (c.error) {
      try {
        queues.enqueue(entry, c.medium, c.speed);
        ADD_FAILURE() << "not refused";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_EQ(queues.getRank(entry), Queue::kAbsent);
      continue;
    }
    EXPECT_EQ(queues.enqueue(entry, c.medium, c.speed), static_cast<int>(c.queuedOn.size()));
    EXPECT_EQ(queues.getRank(entry), 0);
    // Claiming leaves the entry only in the first queue it heads.
    EXPECT_EQ(queues.claim(entry), c.queuedOn.front());
    EXPECT_EQ(queues.getRank(entry), 0);
    queues.remove(entry);
    EXPECT_EQ(queues.getRank(entry), Queue::kAbsent);
  }
}

TEST_F(WriterQueuesTest, ClaimTakesTheFirstQueueTheEntryHeads) {
  WriterQueues queues(3);
  queues.enqueue(101, "CD-R", 0);   // heads queues 0 and 1
  queues.enqueue(201, "CD-R", 0);   // behind it on both
  queues.enqueue(301, "DVD+R", 0);  // behind both on queue 1
  EXPECT_EQ(queues.getRank(201), 1);

  EXPECT_EQ(queues.claim(101), 0);    // leaves queue 1 at once
  EXPECT_EQ(queues.getRank(201), 0);  // now heads queue 1
  EXPECT_EQ(queues.claim(201), 1);
  EXPECT_EQ(queues.getRank(301), 1);  // still behind 201 on queue 1

  queues.remove(201);
  EXPECT_EQ(queues.getRank(301), 0);
  EXPECT_EQ(queues.claim(301), 1);
  EXPECT_EQ(queues.getRank(101), 0);

  // An entry that heads no queue gets no writer.
  queues.enqueue(401, "CD-R", 0);
  EXPECT_EQ(queues.getRank(401), 1);
  EXPECT_EQ(queues.claim(401), -1);
}

TEST_F(WriterQueuesTest, AFullQueueRefusesTheEntryOnEveryWriter) {
  // Writer 1 (the only DVD+R writer) has a full queue; a CD-R job would go
  // onto writers 0 and 1. Refused, it must not stay behind on writer 0,
  // where it would head the queue for ever.
  WriterQueues queues(3);
  for (int i = 0; i < Queue::kCapacity; ++i) queues.enqueue(100000 + i, "DVD+R", 0);
  try {
    queues.enqueue(101, "CD-R", 0);
    FAIL() << "the full queue took the entry";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "too many users at the same time");
  }
  EXPECT_EQ(queues.getRank(101), Queue::kAbsent);
  EXPECT_THROW(queues.enqueueReader(-301), Exception);
  EXPECT_EQ(queues.getRank(-301), Queue::kAbsent);
  EXPECT_EQ(queues.enqueue(201, "CD-R", 8), 1);
  EXPECT_EQ(queues.claim(201), 0);
}

TEST_F(WriterQueuesTest, ReadersQueueOnEveryDriveThatReads) {
  WriterQueues queues(3);
  queues.enqueue(101, "CD-R", 0);
  EXPECT_EQ(queues.enqueueReader(-201), 3);
  // Queues 0 and 1 are headed by the writer job, the reader is first on 2.
  EXPECT_EQ(queues.getRank(-201), 0);
  EXPECT_EQ(queues.claim(-201), 2);
  EXPECT_EQ(queues.claim(101), 0);
}

TEST_F(WriterQueuesTest, RebuildMakesAQueuePerWriterAndKeepsOldReferences) {
  WriterQueues& before = writerQueues();
  EXPECT_EQ(before.count(), 3);
  before.enqueue(101, "CD-R", 0);

  config().setWriters({writer("ONLY ONE", {16, 8, 4, 0, 0, 0, 0, 0}, 0)});
  rebuildWriterQueues();
  WriterQueues& after = writerQueues();
  EXPECT_NE(&before, &after);
  EXPECT_EQ(after.count(), 1);
  EXPECT_EQ(after.getRank(101), Queue::kAbsent);
  // A thread still holding the old set may go on using it.
  EXPECT_EQ(before.getRank(101), 0);
  before.remove(101);

  // A configuration error stops the rebuild.
  config().setError(100, "broken", "");
  config().setWriters({});
  rebuildWriterQueues();
  EXPECT_EQ(&writerQueues(), &after);
  config().clearError();
  rebuildWriterQueues();
  EXPECT_EQ(writerQueues().count(), 0);
}

TEST_F(WriterQueuesTest, ConcurrentJobsEachClaimOneWriter) {
  // Eight jobs race for two CD writers; every writer is held by exactly one
  // job at a time and all jobs get through.
  WriterQueues queues(3);
  std::array<std::atomic<int>, 2> holders{};
  std::atomic<int> finished{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> jobs;
  for (int j = 1; j <= 8; ++j) {
    jobs.emplace_back([&, j] {
      int entry = j * 100;
      queues.enqueue(entry, "CD-R", 0);
      while (queues.getRank(entry) != 0) std::this_thread::yield();
      int index = queues.claim(entry);
      if (index < 0 || index > 1 || holders[static_cast<size_t>(index)].fetch_add(1) != 0) overlap = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (index >= 0 && index <= 1) holders[static_cast<size_t>(index)].fetch_sub(1);
      queues.remove(entry);
      ++finished;
    });
  }
  for (auto& t : jobs) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(finished.load(), 8);
}

}  // namespace
