// How fast the lab's drives work: "fast" (tests: no waiting beyond what a
// caller needs to react to a prompt), "unlimited" (no waiting at all:
// benchmarks) or a factor over a real drive's timing (1 = real time; a
// demonstration uses a small factor).
#pragma once

#include <chrono>

namespace sim {

// One speed step of a CD (75 blocks a second) and of a DVD (1385 kB/s).
constexpr double kCdBlocksPerSecond = 75.0;
constexpr double kDvdBlocksPerSecond = 1385000.0 / 2048.0;

class Pace {
 public:
  explicit Pace(double factor) : factor_(factor) {}
  bool fast() const { return factor_ <= 0; }
  bool unlimited() const { return factor_ < 0; }
  double factor() const { return factor_; }

  // Waits as long as a real drive would take for seconds of work.
  void realTime(double seconds) const;
  // One second of a countdown that a caller may interrupt (cdrecord's grace
  // time): even when fast it lasts long enough for a reader to react;
  // unlimited, it takes no time.
  void countdownSecond() const;

  // Throughput pacing: start, then reached(blocks) sleeps until a real drive
  // writing blocksPerSecond would have got that far.
  void start(double blocksPerSecond);
  void reached(double blocks) const;
  // Seconds since start.
  double elapsed() const;

 private:
  double factor_;
  double rate_ = 1;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace sim
