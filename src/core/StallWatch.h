// Tells a tool that has stopped making progress from one that is only
// slow. A line counts as progress when it differs from the tool's line
// before (a stuck writer may repeat its last progress line, or print
// nothing at all); a step may also report progress of its own. A forced
// stop (the job's owner gave up on the disc) is asked through the watch
// too, so that the one tool-line loop that reads the tool ends it.
//
// Threads: the thread that reads the tool; stopRequested and onProgress
// are called on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/Exception.h"
#include "core/String.h"

// The tool was stopped because it made no progress: "<tool> made no
// progress for N s".
class ToolStalled : public Exception {
 public:
  ToolStalled(const String& tool, int seconds)
      : Exception(String::tmp + tool + " made no progress for " + seconds + " s") {}
};

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // limitSeconds <= 0: never stalled.
  StallWatch(String tool, int limitSeconds);

  const String& tool() const { return tool_; }
  int limit() const { return limit_; }
  // A phase with a bound of its own (a fixation is silent for minutes).
  void setLimit(int seconds) { limit_ = seconds; }

  void noteLine(const char* line);
  void noteProgress();
  // Seconds until the tool counts as stalled (at least 0); -1 without a
  // limit.
  int secondsLeft() const;
  bool stalled() const { return limit_ > 0 && secondsLeft() == 0; }
  ToolStalled failure() const { return ToolStalled(tool_, limit_); }

  // Told of each advance (the writer's record keeps the time).
  std::function<void()> onProgress;
  // Asked about once a second: true ends the tool as cancelled.
  std::function<bool()> stopRequested;

 private:
  String tool_;
  int limit_;
  Clock::time_point last_;
  std::string lastLine_;
};
