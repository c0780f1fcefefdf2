/*
 * Joins the configured writer list, the live state slots of the writer table and the job registry
 * into plain values for display. A writer's index in the list is also its index in the table, and
 * the job id held in a slot leads to the job's record through a map built once per call. The drive
 * and queue views share the helpers for names, state words and user visibility. Nothing is kept
 * here between calls, so each call reads the sources anew.
 */
#include "status/Activity.h"

#include <algorithm>
#include <map>

#include "config/Config.h"
#include "queues/WriterProgress.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "store/Store.h"

namespace {

// One "x" of speed: 75 sectors of 2048 bytes a second on a CD, 1385 kB a
// second on a DVD.
constexpr double kCdSpeed = 75.0 * 2048;
constexpr double kDvdSpeed = 1385000.0;

// An explicit media list wins even when none of its kinds is known here: the result is then empty,
// with no fallback to the speeds. Matching is exact, so the spelling and case in the list must
// agree with kWritten.
std::vector<std::string> writtenKinds(const Writer& w) {
  // The drive's own list may name kinds the server does not write
  // (DVD-RAM, BD): only these count.
  static const char* const kWritten[] = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-R DL", "DVD+R DL"};
  if (!w.media.isEmpty()) {
    std::vector<std::string> kinds;
    for (const std::string& k : mediaList(w.media.str()))
      if (std::find(std::begin(kWritten), std::end(kWritten), k) != std::end(kWritten)) kinds.push_back(k);
    return kinds;
  }
  // Without a media list, a speed above 0 marks a kind as written.
  std::vector<std::string> kinds;
  for (int m : {kCDR, kCDRW, kDVDR, kDVDRW, kDVDPlusR, kDVDPlusRW})
    if (w.speed[static_cast<size_t>(m)] > 0) kinds.push_back(kMediumNames[static_cast<size_t>(m)]);
  return kinds;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A setting that cannot be read counts as on, so users are then shown.
bool showUsers() {
  try {
    return config().getActiveBoolean(key::showUsers);
  } catch (const Exception&) {
    return true;
  }
}

// Keyed by job id for the lookups below. A job that is not in the map simply leaves the fields it
// would fill at their defaults.
std::map<long long, JobRecord> activeJobs() {
  std::map<long long, JobRecord> byId;
  for (JobRecord& j : jobs().active()) byId.emplace(j.id, std::move(j));
  return byId;
}

// A session owner as people read it: an account, or (":" + identity) an
// anonymous client's identity.
std::string ownerName(const std::string& owner) { return !owner.empty() && owner[0] == ':' ? owner.substr(1) : owner; }

// Relies on the numeric order of the state codes: a state numbered between these two gets progress
// figures too.
bool hasProgress(int code) { return code >= kBlanking && code <= kReading; }

}  // namespace

// Blanks around a word are trimmed and empty words dropped, so the trailing separator in "CD-R,
// CD-RW, " adds nothing: the result is "CD-R" and "CD-RW".
std::vector<std::string> mediaList(const std::string& list) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < list.size()) {
    size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    std::string word = list.substr(from, comma - from);
    while (!word.empty() && word.front() == ' ') word.erase(0, 1);
    while (!word.empty() && word.back() == ' ') word.pop_back();
    if (!word.empty()) out.push_back(word);
    from = comma + 1;
  }
  return out;
}

std::string stateWord(int code, bool withDeadline) {
  switch (code) {
    case kFree: return "free";
    case kReserved: return withDeadline ? "waitingForMedium" : "reserved";
    case kBlanking: return "blanking";
    case kMakingImage: return "makingImage";
    case kWriting: return "writing";
    case kFixating: return "fixating";
    case kVerifying: return "verifying";
    case kReading: return "reading";
    case kEjecting: return "ejecting";
    case kInspecting: return "inspecting";
    default: return "unknown";
  }
}

bool listsReader(const std::vector<DriveView>& drives) {
  return std::any_of(drives.begin(), drives.end(), [](const DriveView& d) { return !d.writer; });
}

std::vector<DriveView> driveViews() {
  std::vector<Writer> writers = config().writers();
  bool users = showUsers();
  std::map<long long, JobRecord> byId = activeJobs();
  time_t now = std::time(nullptr);
  std::vector<DriveView> views;
  for (size_t i = 0; i < writers.size() && i < static_cast<size_t>(kMaxWriters); ++i) {
    const Writer& w = writers[i];
    const WriterState& s = writerTable().at(static_cast<int>(i));
    DriveView v;
    v.number = static_cast<int>(i) + 1;
    v.name = w.displayName.str();
    v.device = baseName(w.rawDevice.str());
    v.capabilities = w.capabilities.str();
    v.writes = writtenKinds(w);
    v.writer = w.writesAnything();
    v.stateCode = s.state.load();
    // Read once, so that the state word and the seconds left below rest on the same deadline.
    long long deadline = s.reservationDeadline.load();
    v.state = stateWord(v.stateCode, deadline > 0);
    v.stateSince = s.state.since();
    v.medium = inventory().at(static_cast<int>(i));
    if (v.stateCode != kFree) {
      v.jobId = s.jobId.load();
      if (users) {
        v.client = s.ownerLabel().str();
        if (auto job = byId.find(v.jobId); job != byId.end()) v.user = job->second.user;
      }
    }
    // Left unset in other states, which keeps "not writing" apart from "writing and not stalled".
    if (v.stateCode == kWriting)
      v.stalled = !writerprogress::progressedWithin(static_cast<int>(i), WriterTable::kProgressingSeconds);
    // A deadline already past shows as 0, since -1 means that there is no reservation to count
    // down.
    if (v.stateCode == kReserved && deadline > 0) v.reservationLeftSeconds = std::max(0LL, deadline - now);
    if (hasProgress(v.stateCode)) {
      v.percent = std::clamp(s.percent.load(), 0, 100);
      auto [done, total] = s.amounts();
      if (done < 0 && (v.stateCode == kWriting || v.stateCode == kVerifying || v.stateCode == kMakingImage)) {
        // No figures from the tool: the share of what the session holds.
        if (auto job = byId.find(v.jobId); job != byId.end() && job->second.sizeBytes > 0) {
          total = job->second.sizeBytes;
          // Multiplied before dividing, as percent / 100 alone would be 0 in integers: 25 percent
          // of 700000000 bytes gives 175000000.
          done = total * v.percent / 100;
        }
      }
      v.writtenBytes = done;
      v.totalBytes = total;
      // Counted from the start of the current state, so the speed is an average over this step,
      // not the momentary rate. For example, 138500000 bytes in 50 seconds make 2770000 bytes a
      // second, factor 2 on a DVD.
      long long elapsed = v.stateSince > 0 ? now - v.stateSince : 0;
      if (elapsed > 0 && done > 0) v.speedBytesPerSecond = static_cast<double>(done) / static_cast<double>(elapsed);
      if (v.speedBytesPerSecond > 0 && v.medium && !v.medium->kind.empty())
        v.speedFactor = v.speedBytesPerSecond / (v.medium->kind.rfind("DVD", 0) == 0 ? kDvdSpeed : kCdSpeed);
      // Bytes left over average speed come first. Failing that, the percentage is extrapolated: 60
      // seconds for 25 percent leave 60 * 75 / 25 = 180. With neither, the estimate stays -1.
      if (v.speedBytesPerSecond > 0 && total > done)
        v.etaSeconds = static_cast<long long>(static_cast<double>(total - done) / v.speedBytesPerSecond);
      else if (v.percent > 0 && v.percent < 100 && elapsed > 0)
        v.etaSeconds = elapsed * (100 - v.percent) / v.percent;
      else if (v.percent >= 100)
        v.etaSeconds = 0;
    }
    views.push_back(std::move(v));
  }
  return views;
}

std::vector<QueueView> queueViews() {
  bool users = showUsers();
  std::map<long long, JobRecord> byId = activeJobs();
  // Only the count: a copy of the writer list is dear on every request.
  size_t writers = static_cast<size_t>(config().writerCount());
  std::vector<QueueView> out;

  // Jobs that hold their writer and wait for the user's medium.
  for (size_t i = 0; i < writers && i < static_cast<size_t>(kMaxWriters); ++i) {
    const WriterState& s = writerTable().at(static_cast<int>(i));
    // Both conditions are needed: a reserved drive without a deadline is about to start and waits
    // for nobody. The rank stays 0, which sorts these entries to the front.
    if (s.state.load() != kReserved || s.reservationDeadline.load() <= 0) continue;
    QueueView q;
    q.jobId = s.jobId.load();
    q.waitsFor = "medium";
    q.drive = static_cast<int>(i) + 1;
    q.since = s.state.since();
    q.kind = "burn";
    if (auto job = byId.find(q.jobId); job != byId.end()) {
      q.kind = jobKindName(job->second.kind);
      q.medium = job->second.medium;
      if (users) q.user = job->second.user;
    }
    // Also reached when the job is no longer in the map.
    if (q.medium.empty()) q.medium = "CD-R";
    out.push_back(std::move(q));
  }

  WriterQueues& queues = writerQueues();
  for (const QueueWait& w : jobs().waits()) {
    QueueView q;
    q.since = w.since;
    if (w.what == QueueWait::kSpool) {
      q.kind = "session";
      q.waitsFor = "spool";
      if (users) q.user = ownerName(w.owner);
      // Stands when there is no store to ask for a real rank.
      q.rank = 1;
      if (storeExists()) {
        Store& spool = store();
        int rank = spool.sessionQueue().getRank(w.connectionNo);
        // Within the limit it has its slot: it waits no more.
        if (rank == Queue::kAbsent || rank < spool.maxOpenSessions()) continue;
        // Ranks count from 0, so with a limit of 4 the ranks 0 to 3 have slots, and rank 4 becomes
        // 4 - 3 = 1, the first in line.
        q.rank = rank - (spool.maxOpenSessions() - 1);
      }
      out.push_back(std::move(q));
      continue;
    }
    q.jobId = w.jobId;
    if (auto job = byId.find(w.jobId); job != byId.end()) {
      q.kind = jobKindName(job->second.kind);
      q.medium = job->second.medium;
      q.drive = job->second.drive;
      if (users) q.user = job->second.user;
    }
    // One rank for each writer, kAbsent where the entry does not queue. The best one counts: ranks
    // 3 and 1 show as 1.
    std::vector<int> ranks = queues.ranksOf(w.entry);
    int best = Queue::kAbsent;
    bool allReserved = true;
    for (size_t i = 0; i < ranks.size(); ++i) {
      if (ranks[i] == Queue::kAbsent) continue;
      best = std::min(best, ranks[i]);
      const WriterState& s = writerTable().at(static_cast<int>(i));
      // A single queued-for writer that is not waiting for a medium is enough to make this an
      // ordinary writer wait.
      if (s.state.load() != kReserved || s.reservationDeadline.load() <= 0) allReserved = false;
    }
    // Claimed a moment ago: it leaves the queue.
    if (best == Queue::kAbsent || best == 0) continue;
    q.rank = best;
    q.waitsFor = w.entry < 0 ? "reader" : allReserved ? "reservation" : "writer";
    out.push_back(std::move(q));
  }
  // Ranks come from separate queues and can be equal; the longer wait then goes first, and full
  // ties keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](const QueueView& a, const QueueView& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.since < b.since;
  });
  return out;
}

std::vector<HeldView> heldViews() {
  bool users = showUsers();
  std::vector<HeldView> out;
  for (const HeldUpload& h : jobs().heldUploads()) {
    HeldView v;
    v.since = h.since;
    // The registry holds the writer's index from 0; people see it from 1.
    v.drive = h.writer + 1;
    if (users) v.user = ownerName(h.owner);
    out.push_back(std::move(v));
  }
  return out;
}
