// The writer state table: one record per writer index saying who holds the
// drive and what it is doing. A record is written only by the worker that
// holds its writer (the one whose job context names it, recording/Job.h)
// and read by everybody else without waiting: the fields others read are
// atomics or guarded by a short lock.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>

#include "config/Writer.h"
#include "core/Mutex.h"
#include "core/String.h"

// What medium inspection and writing learnt about the inserted medium;
// used only by the worker holding the writer.
struct MediumInfo {
  int blank = -1;  // 1 no track, 0 has tracks, -1 unknown
  long long blocksTotal = 0;
  long long blocksCurrent = 0;
  long long blocksRemaining = 0;
  int sectorSize = 2048;
  long long imageSize = 0;  // 2048-byte extents announced by mkisofs
  int singleSession = 0;
  int erasable = 0;
  long long writtenKBytes = 0;
  int track1IsData = 0;
  long long sessionStart = -1;
  long long nextWritable = -1;
  int manufacturerIndex = -2;
  String mediumType{"CD-R"};
  String preparer;
  int writeSpeed = 1;
  time_t stepStart = 0;  // when the current recording step started
};

enum WriterStateCode { kFree = 0, kReserved, kBlanking, kMakingImage, kWriting, kFixating, kVerifying, kReading };

struct WriterState {
  std::atomic<int> fifo{100};
  std::atomic<int> ownerThread{0};      // the holder's thread id, negated for a reading source (shown, not looked up)
  std::atomic<int> ownerConnection{0};  // connection number of the holder, 0 none
  std::atomic<int> state{kFree};
  std::atomic<int> percent{0};
  std::atomic<long long> reservationDeadline{0};
  std::atomic<bool> burnFree{true};
  MediumInfo medium;  // the holder's only

  // clientHost + "@" + peerName of the holder, for status reports.
  String ownerLabel() const;
  void setOwnerLabel(const String& label);
  // A client line addressed to this writer ("W<index> ...") by the
  // connection numbered sender. Only the connection that holds the writer
  // may address it: for any other the line is dropped and false returned.
  bool forwardCommand(const String& line, int sender);
  // The line forwarded by connection, taken once; empty when there is
  // none (a line left by an earlier holder's connection is dropped).
  String takeForwardedCommand(int connection);

 private:
  mutable Mutex mutex_;
  String ownerLabel_ GUARDED_BY(mutex_);
  String forwarded_ GUARDED_BY(mutex_);
  int forwardedBy_ GUARDED_BY(mutex_) = 0;
};

class WriterTable {
 public:
  WriterState& at(int index) { return states_[static_cast<size_t>(index)]; }
  const WriterState& at(int index) const { return states_[static_cast<size_t>(index)]; }
  // True while some writer is writing and below 100 percent (spool writes
  // wait for it).
  bool anyBurning() const;

 private:
  std::array<WriterState, kMaxWriters> states_;
};

WriterTable& writerTable();
