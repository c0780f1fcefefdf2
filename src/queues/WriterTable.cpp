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
  if (sender == 0 || ownerConnection.load() != sender) return false;
  MutexLock lock(mutex_);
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

bool WriterTable::anyBurning() const {
  for (size_t i = 0; i < states_.size(); ++i) {
    const WriterState& s = states_[i];
    if (s.state.load() == kWriting && s.percent.load() <= 99 &&
        writerprogress::progressedWithin(static_cast<int>(i), kProgressingSeconds))
      return true;
  }
  return false;
}

WriterTable& writerTable() {
  static WriterTable table;
  return table;
}
