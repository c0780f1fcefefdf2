// The current object of a kind the process replaces while other threads
// still use the one before: the configuration after a reload, the spool
// store, the writer queues. Readers take the current object without a lock
// and may go on using it after a replacement; a replaced object stays alive
// until discardReplaced(), whose caller promises that nobody uses one any
// more (most callers never discard: a replacement is rare and small).
//
// Any thread. Constant-initialised, so that it is usable before main and
// is destroyed after every object that was initialised at run time.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "common/Mutex.h"

template <typename T>
class KeptAlive {
 public:
  constexpr KeptAlive() = default;
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  // The current object; nullptr before the first install.
  T* current() const { return current_.load(); }

  // Makes object the current one; the one before stays alive.
  T& install(std::unique_ptr<T> object) {
    MutexLock lock(mutex_);
    return installLocked(std::move(object));
  }

  // The current object; when there is none yet, the one make() returns
  // becomes current (make runs at most once, however many threads ask).
  template <typename Make>
  T& currentOrInstall(Make&& make) {
    if (T* now = current()) return *now;
    MutexLock lock(mutex_);
    if (T* now = current()) return *now;
    return installLocked(make());
  }

  // Frees every object but the current one.
  void discardReplaced() {
    MutexLock lock(mutex_);
    std::erase_if(all_, [this](const std::unique_ptr<T>& o) { return o.get() != current_.load(); });
  }

 private:
  T& installLocked(std::unique_ptr<T> object) REQUIRES(mutex_) {
    T& ref = *object;
    all_.push_back(std::move(object));
    current_.store(&ref);
    return ref;
  }

  Mutex mutex_;  // also held while current_ changes
  std::atomic<T*> current_{nullptr};
  std::vector<std::unique_ptr<T>> all_ GUARDED_BY(mutex_);  // every object installed and not discarded
};
