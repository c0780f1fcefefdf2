// What the server last saw in each drive: the medium's kind, whether it is
// blank, appendable or closed, its capacity and what is used of it, the
// user ID of write protection on it, and when and by whom it was seen.
// Every inspection a job makes records here, and so does an inspection of
// idle drives asked for through the web API or ardburn.
//
// Threads: the thread that inspects a drive records, everybody reads;
// one short lock, readers get copies.
#pragma once

#include <array>
#include <ctime>
#include <optional>
#include <string>

#include "core/Mutex.h"
#include "queues/WriterTable.h"

struct MediumRecord {
  bool present = false;  // false: the look found the drive empty
  std::string kind;      // "CD-R", "DVD+RW", ...; empty when not told
  // "blank", "appendable", "closed"; "written" for a disc with data whose
  // room for another session was not asked; empty when unknown.
  std::string status;
  int erasable = -1;             // 1 rewritable, 0 not, -1 unknown
  long long capacityBytes = -1;  // -1: unknown
  long long usedBytes = -1;
  long long freeBytes = -1;
  bool hasUserId = false;  // the last session carries a user ID (write protection)
  std::string userId;      // that ID: a secret of its owner, shown to administrators only
  time_t seenAt = 0;
  long long jobId = 0;  // the job whose inspection saw it; 0: an inspection of idle drives
};

// The record of what an inspection left in a writer's medium info.
MediumRecord mediumRecordOf(const MediumInfo& medium, bool present, long long jobId);
// The record after job wrote a session on the medium (closed: no
// further session fits now): what the writing tool reported of the
// blocks left, over what the inspection before it saw.
MediumRecord writtenRecordOf(const MediumInfo& medium, bool closed, long long jobId);
// The user ID in a preparer text ("Key: ID, ..." in either case), empty
// when it carries none.
std::string userIdOfPreparer(const std::string& preparer);

class DriveInventory {
 public:
  void record(int index, const MediumRecord& medium);
  std::optional<MediumRecord> at(int index) const;
  void clear();

 private:
  mutable Mutex mutex_;
  std::array<std::optional<MediumRecord>, kMaxWriters> records_ GUARDED_BY(mutex_);
};

DriveInventory& inventory();
