/*
 * Measures the quiet time since the last progress on a steady clock; new lines and reported steps
 * both restart it through noteProgress.
 */
#include "core/StallWatch.h"

#include <algorithm>

StallWatch::StallWatch(String tool, int limitSeconds)
    : tool_(std::move(tool)), limit_(limitSeconds), last_(Clock::now()) {}

void StallWatch::noteLine(const char* line) {
  if (!line || lastLine_ == line) return;
  lastLine_ = line;
  noteProgress();
}

void StallWatch::noteProgress() {
  last_ = Clock::now();
  if (onProgress) onProgress();
}

int StallWatch::secondsLeft() const {
  if (limit_ <= 0) return -1;
  // Whole seconds, cut down: 9.9 s into a limit of 10 leaves 1.
  auto quiet = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_).count();
  return static_cast<int>(std::max<long long>(0, limit_ - quiet));
}
