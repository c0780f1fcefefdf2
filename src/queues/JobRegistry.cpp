/*
 * Numbers jobs, follows each from acceptance to its end, and lists who waits for a writer, for the
 * spool or for a held upload. A job enters the active map in accept, is marked running when a
 * writer is claimed, and moves to the bounded list of ended jobs in finish. Cancelling only sets a
 * mark, which the job's own side has to ask for; the job stays active until it finishes. Waits and
 * held uploads last as long as the Mark object handed to the caller. One mutex guards all of this
 * state, and the number file is read and written under it as well.
 */
#include "queues/JobRegistry.h"

#include <cerrno>
#include <cstdlib>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The number in the file's first line; 0 for anything else.
long long readNumber(const std::string& path) {
  std::optional<std::string> text = readWholeFile(path);
  if (!text) return 0;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text->c_str(), &end, 10);
  // "42" alone or followed by a line end is taken; "42x", a negative number, an empty file and
  // anything above kMaxId are refused with a log line. A file that can't be read gives 0 without
  // one.
  if (errno != 0 || end == text->c_str() || n < 0 || n > JobRegistry::kMaxId || (*end != '\n' && *end != '\0')) {
    theLog.write(1, String::tmp + "job numbers: " + path.c_str() + " holds no number; the history decides");
    return 0;
  }
  return n;
}

}  // namespace

const char* jobKindName(JobKind kind) {
  switch (kind) {
    case JobKind::kBurn: return "burn";
    case JobKind::kCopy: return "copy";
    case JobKind::kBlank: return "blank";
  }
  return "burn";
}

const char* jobStateName(JobState state) {
  switch (state) {
    case JobState::kQueued: return "queued";
    case JobState::kRunning: return "running";
    case JobState::kDone: return "done";
    case JobState::kFailed: return "failed";
    case JobState::kCancelled: return "cancelled";
  }
  return "queued";
}

JobRegistry& jobs() {
  static JobRegistry registry;
  return registry;
}

std::string JobRegistry::idFile() {
  return withoutTrailingSlash(config().getActiveValue(key::logDir).str()) + "/lastJobId";
}

// The caller holds the lock over reading, counting and writing, so two jobs cannot get the same
// number. Trouble with the path or the file is only logged: the job gets its number from memory
// all the same.
long long JobRegistry::nextIdLocked() {
  std::string path;
  try {
    path = idFile();
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "job numbers: " + e.message);
  }
  // Read once per file: a log directory changed by a reload may hold a
  // number of its own, and the larger one counts.
  if (!path.empty() && path != idFileRead_) {
    // With 7 as the last number, a file holding 12 makes the next job 13, while a file holding 5
    // leaves it at 8.
    long long stored = readNumber(path);
    if (stored > last_) last_ = stored;
    // Remembered even when the file gave no number, so it is not read again for each job.
    idFileRead_ = path;
  }
  long long id = ++last_;
  if (!path.empty() && !replaceFile(path, std::to_string(id) + "\n", 0644))
    theLog.write(1, String::tmp + "job numbers: cannot write " + path.c_str() + "; the history keeps them apart");
  return id;
}

long long JobRegistry::accept(JobRecord job) {
  MutexLock lock(mutex_);
  job.id = nextIdLocked();
  job.state = JobState::kQueued;
  if (job.acceptedAt == 0) job.acceptedAt = std::time(nullptr);
  long long id = job.id;
  // A connection runs one job at a time: a record it left active (a
  // crashed command) ends here.
  for (auto it = active_.begin(); it != active_.end();) {
    // Connection number 0 names no connection, so such jobs do not end each other.
    if (it->second.connectionNo == job.connectionNo && job.connectionNo != 0) {
      JobRecord old = std::move(it->second);
      old.state = JobState::kFailed;
      if (old.result.empty()) old.result = "ended without a result";
      old.endedAt = job.acceptedAt;
      // The cancel mark goes with the job, as marks belong to active jobs only.
      cancel_.erase(it->first);
      it = active_.erase(it);
      ended_.push_back(std::move(old));
    } else {
      ++it;
    }
  }
  // Added after the loop, which would otherwise end the new job as a leftover of its own
  // connection.
  active_.emplace(id, std::move(job));
  while (ended_.size() > kEndedKept) ended_.pop_front();
  return id;
}

void JobRegistry::started(long long id) {
  MutexLock lock(mutex_);
  auto it = active_.find(id);
  if (it == active_.end()) return;
  // Only the first claim sets the time; a job that claims a writer again keeps its original start.
  if (it->second.startedAt == 0) it->second.startedAt = std::time(nullptr);
  it->second.state = JobState::kRunning;
}

// Finds the job by connection, for a caller that does not know its number. As accept ends older
// jobs of the same connection, at most one can match for a nonzero number.
long long JobRegistry::claimed(int connectionNo) {
  MutexLock lock(mutex_);
  for (auto& [id, job] : active_) {
    if (job.connectionNo != connectionNo) continue;
    if (job.startedAt == 0) job.startedAt = std::time(nullptr);
    job.state = JobState::kRunning;
    return id;
  }
  return 0;
}

void JobRegistry::copyDone(long long id) {
  MutexLock lock(mutex_);
  auto it = active_.find(id);
  if (it != active_.end()) ++it->second.copiesDone;
}

void JobRegistry::finish(long long id, const std::string& result) {
  MutexLock lock(mutex_);
  auto it = active_.find(id);
  // An unknown or already finished job is left alone, so a second call neither changes the result
  // nor counts twice.
  if (it == active_.end()) return;
  JobRecord job = std::move(it->second);
  // Has to be read before the mark is erased below.
  bool askedToCancel = cancel_.count(id) > 0;
  active_.erase(it);
  cancel_.erase(id);
  job.result = result.empty() ? std::string("failed") : result;
  job.endedAt = std::time(nullptr);
  // Success wins over a cancel request: a job that ended "OK" is done even if somebody asked to
  // stop it. Any other result is a cancel when one was asked for or the text ends in " cancelled",
  // else a failure.
  if (job.result == "OK")
    job.state = JobState::kDone;
  else if (endsWith(job.result, " cancelled") || askedToCancel)
    job.state = JobState::kCancelled;
  else
    job.state = JobState::kFailed;
  // The state's enum value is the index, so done, failed and cancelled count in places 2, 3 and 4.
  ++endedCounts_[static_cast<int>(job.state)];
  ended_.push_back(std::move(job));
  while (ended_.size() > kEndedKept) ended_.pop_front();
}

void JobRegistry::noteUsedId(long long id) {
  // A number beyond the limit is ignored, since taking it over would push all later job numbers up
  // with it.
  if (id > kMaxId) return;
  MutexLock lock(mutex_);
  // Only ever raises the number, so the order of the calls does not matter.
  if (id > last_) last_ = id;
}

long long JobRegistry::endedCount(JobState state) const {
  MutexLock lock(mutex_);
  return endedCounts_[static_cast<int>(state)];
}

long long JobRegistry::lastId() {
  MutexLock lock(mutex_);
  return last_;
}

// Looks through the active jobs first, then the ended ones from the newest back. A job dropped
// from the bounded list is no longer found.
std::optional<JobRecord> JobRegistry::find(long long id) const {
  MutexLock lock(mutex_);
  if (auto it = active_.find(id); it != active_.end()) return it->second;
  for (auto it = ended_.rbegin(); it != ended_.rend(); ++it)
    if (it->id == id) return *it;
  return std::nullopt;
}

std::vector<JobRecord> JobRegistry::active() const {
  MutexLock lock(mutex_);
  std::vector<JobRecord> out;
  out.reserve(active_.size());
  for (const auto& [id, job] : active_) out.push_back(job);
  return out;
}

std::vector<JobRecord> JobRegistry::ended() const {
  MutexLock lock(mutex_);
  return {ended_.begin(), ended_.end()};
}

long long JobRegistry::currentOf(int connectionNo) const {
  MutexLock lock(mutex_);
  for (const auto& [id, job] : active_)
    if (job.connectionNo == connectionNo) return id;
  return 0;
}

bool JobRegistry::requestCancel(long long id, const std::string& by) {
  MutexLock lock(mutex_);
  auto it = active_.find(id);
  if (it == active_.end()) return false;
  // Repeating the request is harmless; the last one to ask is the name kept.
  cancel_[id] = true;
  it->second.cancelledBy = by;
  return true;
}

// Asked by connection number, so a waiting worker needs no job number to learn that it should
// stop.
bool JobRegistry::cancelRequested(int connectionNo) const {
  MutexLock lock(mutex_);
  for (const auto& [id, asked] : cancel_) {
    auto it = active_.find(id);
    if (asked && it != active_.end() && it->second.connectionNo == connectionNo) return true;
  }
  return false;
}

JobRegistry::Mark& JobRegistry::Mark::operator=(Mark&& other) noexcept {
  if (this != &other) {
    // The entry this mark held so far is removed before it takes over the other's. The source is
    // then emptied, or its destructor would remove the entry just taken over.
    if (registry_) registry_->release(key_);
    registry_ = other.registry_;
    key_ = other.key_;
    other.registry_ = nullptr;
  }
  return *this;
}

JobRegistry::Mark::~Mark() {
  if (registry_) registry_->release(key_);
}

void JobRegistry::release(long long key) {
  MutexLock lock(mutex_);
  // Both kinds of mark draw their keys from one counter, so a key is in one map at most and
  // erasing it from both is harmless.
  waits_.erase(key);
  held_.erase(key);
}

JobRegistry::Mark JobRegistry::waitForWriter(int entry) {
  MutexLock lock(mutex_);
  QueueWait w;
  w.what = QueueWait::kWriter;
  w.entry = entry;
  // Entries 1203 and -1203 both belong to connection 12: the sign is dropped and the division cuts
  // off the worker number. The job number stays 0 when that connection has no active job.
  w.connectionNo = (entry < 0 ? -entry : entry) / 100;
  for (const auto& [id, job] : active_)
    if (job.connectionNo == w.connectionNo) w.jobId = id;
  w.since = std::time(nullptr);
  long long key = ++nextKey_;
  waits_.emplace(key, std::move(w));
  return Mark(this, key);
}

JobRegistry::Mark JobRegistry::waitForSpool(int connectionNo, const std::string& owner) {
  MutexLock lock(mutex_);
  QueueWait w;
  w.what = QueueWait::kSpool;
  w.entry = connectionNo;
  w.connectionNo = connectionNo;
  w.owner = owner;
  w.since = std::time(nullptr);
  long long key = ++nextKey_;
  waits_.emplace(key, std::move(w));
  return Mark(this, key);
}

JobRegistry::Mark JobRegistry::holdUpload(int connectionNo, const std::string& owner, int writer) {
  MutexLock lock(mutex_);
  long long key = ++nextKey_;
  held_.emplace(key, HeldUpload{connectionNo, owner, writer, std::time(nullptr)});
  return Mark(this, key);
}

std::vector<QueueWait> JobRegistry::waits() const {
  MutexLock lock(mutex_);
  std::vector<QueueWait> out;
  // Keys only grow and the map is sorted by them, which gives the order in which the waits began.
  for (const auto& [key, w] : waits_) out.push_back(w);
  return out;
}

std::vector<HeldUpload> JobRegistry::heldUploads() const {
  MutexLock lock(mutex_);
  std::vector<HeldUpload> out;
  for (const auto& [key, h] : held_) out.push_back(h);
  return out;
}

void JobRegistry::reset() {
  MutexLock lock(mutex_);
  last_ = 0;
  // Makes the next accept read the number file again, so numbering goes on from what it holds.
  // nextKey_ is not set back: a Mark still alive from before cannot remove an entry made later.
  idFileRead_.clear();
  active_.clear();
  cancel_.clear();
  ended_.clear();
  waits_.clear();
  held_.clear();
  for (long long& n : endedCounts_) n = 0;
}
