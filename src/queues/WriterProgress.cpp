#include "queues/WriterProgress.h"

#include <array>
#include <atomic>
#include <chrono>

#include "config/Writer.h"

namespace writerprogress {
namespace {

struct Record {
  std::atomic<long long> lastProgress{0};  // steady clock, seconds
  std::atomic<bool> stop{false};
};

std::array<Record, kMaxWriters>& records() {
  static std::array<Record, kMaxWriters> table;
  return table;
}

bool valid(int writer) { return writer >= 0 && writer < kMaxWriters; }

long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
  return now() - records()[static_cast<size_t>(writer)].lastProgress.load() < seconds;
}

void requestStop(int writer) {
  if (valid(writer)) records()[static_cast<size_t>(writer)].stop.store(true);
}

bool stopRequested(int writer) { return valid(writer) && records()[static_cast<size_t>(writer)].stop.load(); }

void clearStop(int writer) {
  if (valid(writer)) records()[static_cast<size_t>(writer)].stop.store(false);
}

}  // namespace writerprogress
