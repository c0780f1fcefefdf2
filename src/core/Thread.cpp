#include "core/Thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <pthread.h>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Mutex.h"

namespace {

void runOne(Thread* raw) {
  std::unique_ptr<Thread> self(raw);
  try {
    self->run();
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Exception: " + e.message);
  } catch (const std::exception& e) {
    theLog.write(1, String::tmp + "Catched: " + e.what());
  } catch (const char* text) {
    theLog.write(1, String::tmp + "Catched: " + text);
  }
}

// System threads whose object has ended, waiting a moment for the next.
class IdleThreads {
 public:
  // Hands thread to the thread that went idle last (so that the others run
  // out of time and end when fewer are needed); false when none waits.
  bool handOver(Thread* thread) {
    MutexLock lock(mutex_);
    if (idle_.empty()) return false;
    Slot* slot = idle_.back();
    idle_.pop_back();
    slot->work = thread;
    slot->ready.notify_one();
    return true;
  }
  // The next object for the calling system thread; null when none came in
  // time or enough threads wait already: the thread then ends.
  Thread* next() {
    Slot slot;
    MutexLock lock(mutex_);
    if (idle_.size() >= static_cast<size_t>(Thread::kIdleThreads)) return nullptr;
    idle_.push_back(&slot);
    if (!slot.ready.wait_for(mutex_, std::chrono::seconds(Thread::kIdleSeconds), [&] { return slot.work != nullptr; }))
      idle_.erase(std::find(idle_.begin(), idle_.end(), &slot));
    return slot.work;
  }

 private:
  struct Slot {
    std::condition_variable_any ready;
    Thread* work = nullptr;  // set once, under the mutex, by handOver
  };
  Mutex mutex_;
  std::vector<Slot*> idle_ GUARDED_BY(mutex_);  // the longest idle first
};

IdleThreads& idleThreads() {
  // Never destroyed: detached threads may still wait in it at exit.
  static IdleThreads* pool = new IdleThreads;
  return *pool;
}

void* body(void* arg) {
  for (Thread* next = static_cast<Thread*>(arg); next; next = idleThreads().next()) runOne(next);
  return nullptr;
}

}  // namespace

int Thread::start(std::unique_ptr<Thread> thread) {
  Thread* raw = thread.release();
  if (idleThreads().handOver(raw)) return 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Connection threads are many and shallow; keep their reserved stacks small.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t id;
  int rc = pthread_create(&id, &attr, body, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) std::unique_ptr<Thread> back(raw);
  return rc;
}
