// First-come waiting lists: one per writer (WriterQueues) and one for the
// spool store's session slots. Entries are ints: a job is the connection
// number x 100 + its worker number; a negative entry asks for a drive as a
// reading source; the store queues plain connection numbers.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/Mutex.h"

class Queue {
 public:
  // Far more jobs than any server has clients (maxOpenConnections); the
  // rank of an entry not in the queue is as far back as a full queue goes.
  static constexpr int kCapacity = 1000;
  static constexpr int kAbsent = 1000;

  Queue() = default;
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends; throws "too many users at the same time" when full.
  virtual void add(int entry);
  // Position of the entry (0 is the head), kAbsent when it is not queued.
  virtual int getRank(int entry) const;
  // Removes the first occurrence; absent entries are ignored.
  virtual void remove(int entry);
  int size() const;

 private:
  mutable Mutex mutex_;
  std::vector<int> items_ GUARDED_BY(mutex_);
};

// One queue per writer, sized at creation to the writer count.
class WriterQueues : public Queue {
 public:
  explicit WriterQueues(int count);

  // Smallest rank of the entry over all writer queues.
  int getRank(int entry) const override;
  // Removes the entry from every writer queue.
  void remove(int entry) override;
  // Adds the entry to the queue of every writer that writes the medium
  // (empty: "CD-R") at the speed (0: 1). Throws "No <speed>x <medium>
  // writer available!" when none qualifies. Returns how many took it.
  // onlyWriter >= 0: that writer's queue alone, which must qualify
  // (throws "drive N does not write <medium> at <speed>x" otherwise).
  int enqueue(int entry, const char* medium, int speed, int onlyWriter = -1);
  // Adds the entry to the queue of every drive with a reading speed.
  int enqueueReader(int entry);
  // Index of the first queue the entry heads (-1 if none); the entry is
  // removed from every other queue.
  int claim(int entry);
  int count() const { return static_cast<int>(queues_.size()); }
  // The entry's rank in each writer's queue (kAbsent where it is not),
  // without the log lines of getRank: for status reports.
  std::vector<int> ranksOf(int entry) const;
  // Takes the writer for entry when nobody holds or waits for it: the
  // entry then heads its queue alone and must be removed afterwards.
  bool claimIdle(int writer, int entry);

 private:
  mutable Mutex setMutex_;  // taken around multi-queue operations
  std::vector<std::unique_ptr<Queue>> queues_;
};
