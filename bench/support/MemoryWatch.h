// The resident memory of a process (the daemon) while a benchmark makes it
// work: sampled every 10 ms from /proc, the growth over its size when the
// watch began.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <thread>

namespace bench {

inline long long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

// Samples the process's resident size while it works.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid) : pid_(pid), base_(residentKiB(pid)), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), residentKiB(pid_));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  double growthMiB() const { return static_cast<double>(peak_ - base_) / 1024.0; }

 private:
  pid_t pid_;
  long long base_;
  std::atomic<long long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
