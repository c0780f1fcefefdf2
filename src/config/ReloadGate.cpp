/*
 * Counts running reloads under one mutex: the first Running records its thread, the last clears it
 * and wakes the waiters.
 */
#include "config/ReloadGate.h"

#include <chrono>
#include <thread>

ReloadGate::Running::Running(ReloadGate& gate) : gate_(gate) {
  std::lock_guard<std::mutex> lock(gate_.mutex_);
  if (gate_.running_++ == 0) gate_.runner_ = std::this_thread::get_id();
}

ReloadGate::Running::~Running() {
  std::lock_guard<std::mutex> lock(gate_.mutex_);
  if (--gate_.running_ == 0) {
    gate_.runner_ = std::thread::id();
    gate_.done_.notify_all();
  }
}

bool ReloadGate::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ > 0;
}

bool ReloadGate::waitUntilDone(int seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waiting here could only time out: this thread's own Running cannot end while it sleeps.
  if (running_ > 0 && runner_ == std::this_thread::get_id()) return true;
  return done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return running_ == 0; });
}

ReloadGate& reloadGate() {
  static ReloadGate gate;
  return gate;
}
