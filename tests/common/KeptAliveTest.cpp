/*
 * Exercises a holder whose replaced objects stay alive until they are discarded on request, and
 * whose first object is built once however many callers race for it. Both tests count through
 * atomics declared before the holder, since the holder's destructor still frees objects that
 * increment them.
 */
#include "common/KeptAlive.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Counts its destructions, so that a test sees when an object is freed.
struct Counted {
  Counted(int v, std::atomic<int>& gone) : value(v), destroyed(gone) {}
  ~Counted() { ++destroyed; }
  int value;
  std::atomic<int>& destroyed;
};

TEST(KeptAlive, AReplacedObjectStaysUsableUntilDiscarded) {
  std::atomic<int> destroyed{0};
  KeptAlive<Counted> holder;
  EXPECT_EQ(holder.current(), nullptr);
  Counted& first = holder.install(std::make_unique<Counted>(1, destroyed));
  holder.install(std::make_unique<Counted>(2, destroyed));
  holder.install(std::make_unique<Counted>(3, destroyed));
  EXPECT_EQ(holder.current()->value, 3);
  EXPECT_EQ(first.value, 1);  // a reader's old reference still works
  // Objects 1 and 2 are both replaced by now and neither is freed. The next call frees these two,
  // so first must not be used after it.
  EXPECT_EQ(destroyed, 0);
  holder.discardReplaced();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(holder.current()->value, 3);
}

TEST(KeptAlive, TheFirstObjectIsMadeOnceHoweverManyThreadsAsk) {
  std::atomic<int> destroyed{0};
  std::atomic<int> made{0};
  KeptAlive<Counted> holder;
  std::vector<Counted*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      seen[i] = &holder.currentOrInstall([&] {
        ++made;
        std::this_thread::yield();  // widen the window another thread could slip into
        return std::make_unique<Counted>(0, destroyed);
      });
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made, 1);
  for (Counted* c : seen) EXPECT_EQ(c, holder.current());
}

}  // namespace
