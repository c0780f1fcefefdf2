#include "queues/WriterTable.h"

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
  for (const auto& s : states_)
    if (s.state.load() == kWriting && s.percent.load() <= 99) return true;
  return false;
}

WriterTable& writerTable() {
  static WriterTable table;
  return table;
}
