/*
 * Publishes what each writer is doing to threads that don't hold it, and passes client lines to
 * the holder. Plain numbers are atomics, while strings go through mutex_.
 */
#include "queues/WriterTable.h"

#include "queues/WriterProgress.h"

String WriterState::ownerLabel() const {
  MutexLock lock(mutex_);
  return ownerLabel_;
}

void WriterState::setOwnerLabel(const String& label) {
  MutexLock lock(mutex_);
  ownerLabel_ = label;
}

bool WriterState::forwardCommand(const String& line, int sender) {
  // Connection 0 means no holder, so without the first test sender 0 would match a free writer.
  if (sender == 0 || ownerConnection.load() != sender) return false;
  MutexLock lock(mutex_);
  // There is one slot: a second line replaces one not yet taken.
  forwarded_ = line;
  forwardedBy_ = sender;
  return true;
}

String WriterState::takeForwardedCommand(int connection) {
  MutexLock lock(mutex_);
  String line = std::move(forwarded_);
  forwarded_ = String();
  bool mine = forwardedBy_ == connection;
  forwardedBy_ = 0;
  return mine ? line : String();
}

bool WriterTable::anyBurning() const { return burningWriter() >= 0; }

int WriterTable::burningWriter() const {
  for (size_t i = 0; i < states_.size(); ++i) {
    const WriterState& s = states_[i];
    if (s.state.load() == kWriting && s.percent.load() <= 99 &&
        writerprogress::progressedWithin(static_cast<int>(i), kProgressingSeconds))
      return static_cast<int>(i);
  }
  return -1;
}

void WriterPhase::store(int code) {
  if (code_.load() == code) return;
  // The time is stored before the code, so a reader who sees the new code never pairs it with the
  // older time.
  since_.store(static_cast<long long>(std::time(nullptr)));
  code_.store(code);
}

void WriterState::setAmounts(long long done, long long total) {
  amountsState_.store(state.load());
  doneBytes_.store(done);
  totalBytes_.store(total);
}

WriterState::Step::Step(WriterState& writer, int code) : writer_(writer), before_(writer.state.load()) {
  if (before_ != kFree && before_ != kReserved) writer_.state = code;
}

WriterState::Step::~Step() {
  if (before_ != kFree && before_ != kReserved) writer_.state = before_;
}

std::pair<long long, long long> WriterState::amounts() const {
  // The amounts carry the state they were set in; once kWriting gives way to kFixating the tags
  // differ and the old byte counts are hidden without being reset.
  if (amountsState_.load() != state.load()) return {-1, -1};
  return {doneBytes_.load(), totalBytes_.load()};
}

WriterTable& writerTable() {
  static WriterTable table;
  return table;
}
