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
#include <utility>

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
  // What inspections told of the whole disc, for the drive inventory: its
  // size and what is written of it in 2048-byte blocks (-1 unknown), and
  // its state as dvd+rw-mediainfo or the table of contents words it
  // ("blank", "appendable", "complete"; empty when not told).
  long long capacityBlocks = -1;
  long long usedBlocks = -1;
  String discStatus;
};

enum WriterStateCode {
  kFree = 0,
  kReserved,
  kBlanking,
  kMakingImage,
  kWriting,
  kFixating,
  kVerifying,
  kReading,
  kEjecting,
  kInspecting
};

// A writer's state code and when it was entered (for the speed and the
// time left of a step). Assigning the code it already has keeps the time.
class WriterPhase {
 public:
  WriterPhase& operator=(int code) {
    store(code);
    return *this;
  }
  void store(int code);
  int load() const { return code_.load(); }
  operator int() const { return load(); }
  // Seconds since the epoch at which the current code was entered.
  time_t since() const { return static_cast<time_t>(since_.load()); }

 private:
  std::atomic<int> code_{kFree};
  std::atomic<long long> since_{0};
};

struct WriterState {
  std::atomic<int> fifo{100};
  std::atomic<int> ownerThread{0};      // the holder's thread id, negated for a reading source (shown, not looked up)
  std::atomic<int> ownerConnection{0};  // connection number of the holder, 0 none
  WriterPhase state;
  std::atomic<int> percent{0};
  std::atomic<long long> jobId{0};  // the holder's job, 0 none
  std::atomic<long long> reservationDeadline{0};
  std::atomic<bool> burnFree{true};
  MediumInfo medium;  // the holder's only

  // Bytes done of bytes in all of the current step, where its tool tells
  // them; unknown (-1) once the state changed.
  void setAmounts(long long done, long long total);
  // -1, -1 when the current step has none.
  std::pair<long long, long long> amounts() const;

  // A short step (ejecting) shown on a writer that works for a job, for
  // the holder's scope; the writer's state before comes back at the end.
  // A free or reserved writer keeps its state (a reservation's wait is
  // told by it).
  class Step {
   public:
    Step(WriterState& writer, int code);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    WriterState& writer_;
    int before_;
  };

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
  std::atomic<long long> doneBytes_{-1};
  std::atomic<long long> totalBytes_{-1};
  std::atomic<int> amountsState_{-1};  // the state code the amounts belong to
};

class WriterTable {
 public:
  WriterState& at(int index) { return states_[static_cast<size_t>(index)]; }
  const WriterState& at(int index) const { return states_[static_cast<size_t>(index)]; }
  // True while some writer is writing, below 100 percent and its tool made
  // progress in the last kProgressingSeconds (spool writes wait for it; a
  // stuck writer holds nobody up).
  bool anyBurning() const;
  // A tool prints progress every few seconds even at the slowest speeds.
  static constexpr int kProgressingSeconds = 15;
  // The first writer that makes spool writes wait, -1 when none does.
  int burningWriter() const;

 private:
  std::array<WriterState, kMaxWriters> states_;
};

WriterTable& writerTable();
