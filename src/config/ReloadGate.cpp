#include "config/ReloadGate.h"

#include <chrono>
#include <thread>

ReloadGate::Running::Running(ReloadGate& gate) : gate_(gate) {
  MutexLock lock(gate_.mutex_);
  if (gate_.running_++ == 0) gate_.runner_ = std::this_thread::get_id();
}

ReloadGate::Running::~Running() {
  MutexLock lock(gate_.mutex_);
  if (--gate_.running_ == 0) {
    gate_.runner_ = std::thread::id();
    gate_.done_.notify_all();
  }
}

bool ReloadGate::running() const {
  MutexLock lock(mutex_);
  return running_ > 0;
}

bool ReloadGate::waitUntilDone(int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MutexLock lock(mutex_);
  if (running_ > 0 && runner_ == std::this_thread::get_id()) return true;
  // No predicate: the analysis checks running_ here, not in a lambda.
  while (running_ > 0)
    if (done_.wait_until(mutex_, deadline) == std::cv_status::timeout) return running_ == 0;
  return true;
}

ReloadGate& reloadGate() {
  static ReloadGate gate;
  return gate;
}
