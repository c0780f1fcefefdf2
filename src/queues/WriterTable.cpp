#include "queues/WriterTable.h"

#include "core/Sys.h"

String WriterState::ownerLabel() const {
  std::lock_guard lock(mutex_);
  return ownerLabel_;
}

void WriterState::setOwnerLabel(const String& label) {
  std::lock_guard lock(mutex_);
  ownerLabel_ = label;
}

bool WriterState::forwardCommand(const String& line, int sender) {
  if (sender == 0 || ownerConnection.load() != sender) return false;
  std::lock_guard lock(mutex_);
  forwarded_ = line;
  forwardedBy_ = sender;
  return true;
}

String WriterState::takeForwardedCommand(int connection) {
  std::lock_guard lock(mutex_);
  String line = std::move(forwarded_);
  forwarded_ = String();
  bool mine = forwardedBy_ == connection;
  forwardedBy_ = 0;
  return mine ? line : String();
}

int WriterTable::indexOfCaller() const {
  int held = indexHeldByCaller();
  return held < 0 ? 0 : held;
}

int WriterTable::indexHeldByCaller() const {
  int self = static_cast<int>(sys::threadId());
  for (size_t i = 0; i < states_.size(); ++i) {
    if (states_[i].ownerThread.load() == self) return static_cast<int>(i);
  }
  return -1;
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
