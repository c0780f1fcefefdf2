/*
 * Holds two atomics per writer, the time of its tool's last progress and the job asked to stop, so
 * threads can report and poll without locks. Writer indexes out of range are ignored or answered
 * with false.
 */
#include "queues/WriterProgress.h"

#include <array>
#include <atomic>
#include <chrono>

#include "config/Writer.h"

namespace writerprogress {
namespace {

struct Record {
  std::atomic<long long> lastProgress{0};  // steady clock, seconds
  std::atomic<long long> stopJob{0};       // the job whose tools are to stop, 0 none
};

std::array<Record, kMaxWriters>& records() {
  static std::array<Record, kMaxWriters> table;
  return table;
}

bool valid(int writer) { return writer >= 0 && writer < kMaxWriters; }

long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void noteProgress(int writer) {
  if (valid(writer)) records()[static_cast<size_t>(writer)].lastProgress.store(now());
}

void forget(int writer) {
  if (valid(writer)) records()[static_cast<size_t>(writer)].lastProgress.store(0);
}

bool progressedWithin(int writer, int seconds) {
  if (!valid(writer)) return false;
  // The steady clock is immune to wall clock changes. Progress noted at 100 with a limit of 15
  // counts up to 114, no longer at 115.
  return now() - records()[static_cast<size_t>(writer)].lastProgress.load() < seconds;
}

void requestStop(int writer, long long jobId) {
  if (valid(writer) && jobId != 0) records()[static_cast<size_t>(writer)].stopJob.store(jobId);
}

bool stopRequested(int writer, long long jobId) {
  // Matching the job id keeps a stop meant for one job from hitting the next on that writer.
  return valid(writer) && jobId != 0 && records()[static_cast<size_t>(writer)].stopJob.load() == jobId;
}

}  // namespace writerprogress
