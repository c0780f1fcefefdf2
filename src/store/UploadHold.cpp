/*
 * Keeps one process-wide count of waits in progress and the time it last rose from zero; Held
 * objects change both under a mutex, and state() copies them out.
 */
#include "store/UploadHold.h"

#include "core/Mutex.h"

namespace uploadhold {
namespace {

struct Holds {
  Mutex mutex;
  int held GUARDED_BY(mutex) = 0;
  time_t since GUARDED_BY(mutex) = 0;
};

Holds& holds() {
  static Holds h;
  return h;
}

}  // namespace

Held::Held() {
  Holds& h = holds();
  MutexLock lock(h.mutex);
  // Only the step from 0 to 1 sets the time; overlapping holds keep it.
  if (h.held++ == 0) h.since = std::time(nullptr);
}

Held::~Held() {
  Holds& h = holds();
  MutexLock lock(h.mutex);
  if (--h.held == 0) h.since = 0;
}

UploadHoldState state() {
  Holds& h = holds();
  UploadHoldState s;
  {
    MutexLock lock(h.mutex);
    s.held = h.held;
    s.since = h.since;
  }
  if (s.held > 0)
    s.why = String::tmp + "a writer is writing: spool writes wait so as not to starve it of the disk (at most " +
            kMaxHoldSeconds + " s at a time)";
  return s;
}

}  // namespace uploadhold
