/*
 * Keeps one process-wide stop flag and a condition variable through which setting it ends every
 * sleepFor early.
 */
#include "core/StopRequest.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::atomic<bool> stopping{false};
std::mutex wakeMutex;  // guards nothing but the wake-up of sleepFor
std::condition_variable wake;

}  // namespace

void StopRequest::request() {
  {
    // Without the mutex the flag could change between a sleeper's check and its wait, and the
    // wake-up would be lost.
    std::lock_guard lock(wakeMutex);
    stopping.store(true);
  }
  wake.notify_all();
}

bool StopRequest::requested() { return stopping.load(); }

bool StopRequest::sleepFor(int ms) {
  std::unique_lock lock(wakeMutex);
  return wake.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [] { return stopping.load(); });
}

void StopRequest::resetForTest() {
  std::lock_guard lock(wakeMutex);
  stopping.store(false);
}
