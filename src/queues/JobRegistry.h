// The recording jobs the server has accepted (burn, copy, blank), what
// waits in line for a writer or for the spool, and which uploads are held
// back while a writer burns: plain records for the status page, the web
// API and the protocol's job commands.
//
// Job numbers: every job gets the next number when it is accepted. The
// last number given is kept in the file "lastJobId" of the log directory
// (written to a new file that is then renamed over the old one), and the
// statistics loader reports the highest number the history holds, so that
// a lost or old file never makes a number come twice.
//
// Records: a job is active from its acceptance to its end; then it moves
// to a ring of the last kEndedKept ended jobs (older ones live on in the
// history of the statistics files only).
//
// Threads: job threads (connections and their copy workers) write, web
// and protocol threads read. One short lock guards everything; readers get
// copies. Nothing here waits for anything else.
#pragma once

#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Mutex.h"

enum class JobKind { kBurn, kCopy, kBlank };
enum class JobState { kQueued, kRunning, kDone, kFailed, kCancelled };

// "burn", "copy", "blank"; "queued", "running", "done", "failed",
// "cancelled": the words of the web API and of ardburn.
const char* jobKindName(JobKind kind);
const char* jobStateName(JobState state);

struct JobRecord {
  long long id = 0;
  JobKind kind = JobKind::kBurn;
  JobState state = JobState::kQueued;
  int connectionNo = 0;
  std::string user;       // the connection's user id: an account, or a client's identity
  bool loggedIn = false;  // user is an account the client logged in to
  std::string client;     // clientHost@peerName
  std::string session;    // the session's id; empty for copies and blanking
  std::string medium;     // the medium asked for; empty: the writer's choice
  int copies = 1;
  int copiesDone = 0;
  int drive = 0;            // the drive asked for, as people number them; 0: any
  bool offline = false;     // the client does not wait for the end
  long long sizeBytes = 0;  // what the session holds; 0 unknown
  time_t acceptedAt = 0;
  time_t startedAt = 0;  // a writer was first claimed; 0 not yet
  time_t endedAt = 0;
  std::string result;       // "OK" or the failure; empty while it runs
  std::string cancelledBy;  // who asked to cancel it (a user), empty when nobody did
  std::string visit;        // the web API visit that started it; empty for network clients
};

// One line of the queue: a job's worker that waits for a writer, or a
// connection that waits for a session slot in the spool.
struct QueueWait {
  enum What { kWriter, kSpool };
  What what = kWriter;
  int entry = 0;  // the writer queue's entry; the connection number for the spool
  int connectionNo = 0;
  long long jobId = 0;  // 0 for the spool
  std::string owner;    // the session's owner, for the spool
  time_t since = 0;
};

// An upload that waits because a writer burns.
struct HeldUpload {
  int connectionNo = 0;  // 0 when not known
  std::string owner;     // the session's owner
  int writer = -1;       // index of the writer that was burning when it began
  time_t since = 0;
};

class JobRegistry {
 public:
  static constexpr size_t kEndedKept = 200;

  JobRegistry() = default;
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Gives the job the next number, records it as queued and as the
  // connection's current job, and returns the number. The number file is
  // rewritten; a failure to write it is logged and changes nothing else.
  long long accept(JobRecord job);
  // The job claimed a writer (the first time: running since now).
  void started(long long id);
  // started for the connection's current job; returns its number (0 none).
  long long claimed(int connectionNo);
  void copyDone(long long id);
  // The job ended with result ("OK" or the failure); a result ending in
  // " cancelled" (and a cancel asked for with a failure) is a cancel.
  void finish(long long id, const std::string& result);

  // The number the history holds at most: later numbers lie above it.
  void noteUsedId(long long id);
  // The last number given or known (0 before any).
  long long lastId();
  // Numbers above this are no job's (a damaged file or line).
  static constexpr long long kMaxId = 999999999999LL;
  // Jobs that ended in state since start-up (done, failed, cancelled).
  long long endedCount(JobState state) const;
  // The number file (in logDir); read when a number is first needed.
  static std::string idFile();

  // Copies of the records.
  std::optional<JobRecord> find(long long id) const;
  std::vector<JobRecord> active() const;
  std::vector<JobRecord> ended() const;  // oldest first
  // The job the connection runs now, 0 when none.
  long long currentOf(int connectionNo) const;

  // Cancelling from elsewhere: marks the active job; false when it is not
  // active. The job's waits end at their next look (cancelRequested).
  bool requestCancel(long long id, const std::string& by);
  bool cancelRequested(int connectionNo) const;

  // RAII marks of a wait in line and of a held upload: the record is
  // there while the object lives. Movable, not copyable.
  class Mark {
   public:
    Mark() = default;
    Mark(Mark&& other) noexcept : registry_(other.registry_), key_(other.key_) { other.registry_ = nullptr; }
    Mark& operator=(Mark&& other) noexcept;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark();

   private:
    friend class JobRegistry;
    Mark(JobRegistry* registry, long long key) : registry_(registry), key_(key) {}
    JobRegistry* registry_ = nullptr;
    long long key_ = 0;
  };
  // Worker entry (connection number x 100 + worker) waits for a writer.
  Mark waitForWriter(int entry);
  // The connection waits for a session slot.
  Mark waitForSpool(int connectionNo, const std::string& owner);
  Mark holdUpload(int connectionNo, const std::string& owner, int writer);

  std::vector<QueueWait> waits() const;  // in the order they began
  std::vector<HeldUpload> heldUploads() const;

  // Forgets everything, numbers included (tests).
  void reset();

 private:
  long long nextIdLocked() REQUIRES(mutex_);
  void release(long long key);

  mutable Mutex mutex_;
  long long last_ GUARDED_BY(mutex_) = 0;
  std::string idFileRead_ GUARDED_BY(mutex_);  // the number file that was read, empty before
  std::map<long long, JobRecord> active_ GUARDED_BY(mutex_);
  std::map<long long, bool> cancel_ GUARDED_BY(mutex_);  // active jobs somebody asked to cancel
  std::deque<JobRecord> ended_ GUARDED_BY(mutex_);
  long long nextKey_ GUARDED_BY(mutex_) = 0;
  std::map<long long, QueueWait> waits_ GUARDED_BY(mutex_);
  std::map<long long, HeldUpload> held_ GUARDED_BY(mutex_);
  long long endedCounts_[5] GUARDED_BY(mutex_) = {};
};

// The process-wide registry.
JobRegistry& jobs();
