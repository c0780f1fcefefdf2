// Spool writes held back for a writer that is writing: how many are held
// now, since when and why, for the status page. A hold lasts at most
// kMaxHoldSeconds in one go, and only a writer that makes progress holds
// anybody (queues/WriterTable.h, anyBurning).
//
// Threads: any; the store's writers enter and leave, the status page reads.
#pragma once

#include <ctime>

#include "core/String.h"

struct UploadHoldState {
  int held = 0;       // spool writes and deletions waiting now
  time_t since = 0;   // when the oldest of them began to wait, 0 none
  String why;         // empty when none waits
};

namespace uploadhold {

// The longest a spool write waits for a writer in one go.
inline constexpr int kMaxHoldSeconds = 30;

// Marks one spool write as held for its lifetime.
class Held {
 public:
  Held();
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

UploadHoldState state();

}  // namespace uploadhold
