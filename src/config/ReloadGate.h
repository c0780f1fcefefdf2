// Marks the time a configuration reload runs, from the reading of the
// files to the end of the rebuild of the writer queues and the store.
// Meanwhile the writer list is empty and copying off; a job that asks for
// writers then waits for the reload to end instead of finding none.
//
// Threads: any thread; one process-wide gate (reloadGate()).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class ReloadGate {
 public:
  // Marks a reload as running for its lifetime (reloads may nest on the
  // thread that runs them).
  class Running {
   public:
    explicit Running(ReloadGate& gate);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    ReloadGate& gate_;
  };

  bool running() const;
  // Waits until no reload runs, at most seconds; false when one still
  // runs then. The thread that runs the reload never waits for itself.
  bool waitUntilDone(int seconds) const;

 private:
  // std::mutex: the condition variable needs the standard lock.
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  int running_ = 0;
  std::thread::id runner_;
};

ReloadGate& reloadGate();
