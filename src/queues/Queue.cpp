/*
 * Keeps the waiting lists for the writers and settles which job may take which drive. A job is put
 * on the queue of each suitable writer, its best place is polled with getRank, and claim then
 * keeps one queue and leaves the others. The entry stays at the head of that queue while the drive
 * is in use, so only remove lets the next one forward. Operations on the set lock setMutex_ first
 * and a single queue's mutex_ second; new code must keep that order.
 */
#include "queues/Queue.h"

#include <algorithm>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace {

// Index of a medium name in kMediumNames (exact spelling), or -1.
int indexOfMedium(const String& name) {
  for (size_t i = 0; i < kMediumNames.size(); ++i)
    if (name.equals(kMediumNames[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace

void Queue::add(int entry) {
  MutexLock lock(mutex_);
  if (static_cast<int>(items_.size()) >= kCapacity) throw Exception("too many users at the same time");
  items_.push_back(entry);
}

int Queue::getRank(int entry) const {
  MutexLock lock(mutex_);
  auto it = std::find(items_.begin(), items_.end(), entry);
  // A full queue has ranks 0 to 999, so kAbsent (1000) can't be mistaken for a real place and
  // loses every std::min in WriterQueues::getRank.
  return it == items_.end() ? kAbsent : static_cast<int>(it - items_.begin());
}

void Queue::remove(int entry) {
  MutexLock lock(mutex_);
  auto it = std::find(items_.begin(), items_.end(), entry);
  if (it != items_.end()) items_.erase(it);
}

int Queue::size() const {
  MutexLock lock(mutex_);
  return static_cast<int>(items_.size());
}

WriterQueues::WriterQueues(int count) {
  for (int i = 0; i < count; ++i) queues_.push_back(std::make_unique<Queue>());
}

int WriterQueues::getRank(int entry) const {
  MutexLock lock(setMutex_);
  int best = kAbsent;
  for (size_t i = 0; i < queues_.size(); ++i) {
    int rank = queues_[i]->getRank(entry);
    theLog.channel("WriterQueues", "getRank queue = %zu rank = %d", i, rank);
    best = std::min(best, rank);
  }
  return best;
}

void WriterQueues::remove(int entry) {
  MutexLock lock(setMutex_);
  for (auto& q : queues_) q->remove(entry);
}

int WriterQueues::enqueue(int entry, const char* medium, int speed, int onlyWriter) {
  String kind = (medium && *medium) ? medium : "CD-R";
  int needed = speed == 0 ? 1 : speed;
  int index = indexOfMedium(kind);
  std::vector<Writer> writers = config().writers();
  // An unknown medium has index -1; testing that first keeps the cast from making a huge
  // subscript, and no writer qualifies.
  auto qualifies = [&](size_t i) { return index >= 0 && writers[i].speed[static_cast<size_t>(index)] >= needed; };
  // Checked before any queue is touched. onlyWriter counts from 0 but the message from 1, so 2 is
  // reported as drive 3.
  if (onlyWriter >= 0 &&
      (static_cast<size_t>(onlyWriter) >= writers.size() || !qualifies(static_cast<size_t>(onlyWriter))))
    throw Exception(String::tmp + "drive " + (onlyWriter + 1) + " does not write " + kind + " at " + needed + "x");
  int taken = 0;
  {
    MutexLock lock(setMutex_);
    size_t i = 0;
    try {
      // The writer list is read afresh while the queues were counted at creation, so the lengths
      // can differ; only indexes present in both are used.
      for (; i < queues_.size() && i < writers.size(); ++i) {
        if (!qualifies(i) || (onlyWriter >= 0 && static_cast<int>(i) != onlyWriter)) continue;
        queues_[i]->add(entry);
        ++taken;
      }
    } catch (...) {
      // A refused job must not stay queued on the writers it got onto:
      // nobody would ever take it out again.
      while (i-- > 0) queues_[i]->remove(entry);
      throw;
    }
  }
  if (taken == 0) throw Exception(String::tmp + "No " + speed + "x " + (medium ? medium : "") + " writer available!");
  return taken;
}

int WriterQueues::enqueueReader(int entry) {
  std::vector<Writer> writers = config().writers();
  int taken = 0;
  MutexLock lock(setMutex_);
  size_t i = 0;
  try {
    for (; i < queues_.size() && i < writers.size(); ++i) {
      if (writers[i].speed[kCD] <= 0) continue;
      queues_[i]->add(entry);
      ++taken;
    }
  } catch (...) {
    while (i-- > 0) queues_[i]->remove(entry);
    throw;
  }
  // Having no reading drive gives 0 here, whereas enqueue throws when nobody took the entry.
  return taken;
}

// With ranks 3, 0, 0 this returns 1 and the entry stays in queue 1 alone. If it heads no queue it
// is dropped from all of them, so call this only after getRank gave 0.
int WriterQueues::claim(int entry) {
  MutexLock lock(setMutex_);
  int found = -1;
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (found < 0 && queues_[i]->getRank(entry) == 0) {
      found = static_cast<int>(i);
    } else {
      queues_[i]->remove(entry);
    }
  }
  return found;
}

std::vector<int> WriterQueues::ranksOf(int entry) const {
  MutexLock lock(setMutex_);
  std::vector<int> ranks;
  ranks.reserve(queues_.size());
  for (const auto& q : queues_) ranks.push_back(q->getRank(entry));
  return ranks;
}

bool WriterQueues::claimIdle(int writer, int entry) {
  MutexLock lock(setMutex_);
  if (writer < 0 || static_cast<size_t>(writer) >= queues_.size()) return false;
  Queue& q = *queues_[static_cast<size_t>(writer)];
  // setMutex_ spans both the test and the add; the queue's own lock is released between them, and
  // an enqueue could otherwise slip in.
  if (q.size() != 0) return false;
  q.add(entry);
  return true;
}
