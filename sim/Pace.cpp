#include "Pace.h"

#include "Sys.h"

namespace sim {

// A reader of the countdown needs a moment to read the line and decide.
constexpr double kFastCountdownSecond = 0.05;

void Pace::realTime(double seconds) const {
  if (!fast()) sleepSeconds(seconds / factor_);
}

void Pace::countdownSecond() const {
  if (unlimited()) return;
  sleepSeconds(fast() ? kFastCountdownSecond : 1.0 / factor_);
}

void Pace::start(double blocksPerSecond) {
  rate_ = blocksPerSecond > 0 ? blocksPerSecond : 1;
  start_ = std::chrono::steady_clock::now();
}

double Pace::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Pace::reached(double blocks) const {
  if (fast()) return;
  double due = blocks / rate_ / factor_;
  double now = elapsed();
  if (due > now) sleepSeconds(due - now);
}

}  // namespace sim
