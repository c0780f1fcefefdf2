/*
 * Builds the API's JSON by copying fields from snapshots and records into objects, turning marker
 * values (negative, zero or empty) into null on the way. Larger documents are put together from
 * smaller ones: statusDocument takes in the drives, queue, held uploads, statistics and history,
 * while jobFromHistory fills a JobRecord, has jobDocument format it and then overwrites some
 * fields. Result texts of jobs and history lines pass through scrubbed first. No state is kept
 * here between calls, and the parts of one document come from separate reads, so they can differ
 * by a moment.
 */
#include "web/JsonViews.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/TimeText.h"
#include "status/Activity.h"
#include "status/Status.h"
#include "store/Store.h"

namespace api {
namespace {

// A number that is unknown below 0.
Json known(long long n) { return n < 0 ? Json(nullptr) : Json(n); }
// Rounds to one decimal: 7.96 gives 8.0 and 7.94 gives 7.9. An int argument would be ambiguous
// between this and the long long overload, so callers must pass one of the two types.
Json known(double n) { return n < 0 ? Json(nullptr) : Json(std::round(n * 10) / 10); }
Json textOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

std::string spoolPrefix() {
  try {
    std::string dir = config().getActiveValue(key::spoolDir).str();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Ends in exactly one slash so that the prefix test in scrubbed stops at a directory boundary:
    // with /var/spool set, /var/spool2/x does not match.
    return dir + "/";
  } catch (const Exception&) {
    // An empty prefix makes scrubbed shorten every path, the spool's own included.
    return "";
  }
}

// A message as the API shows it: the server's paths outside the spool
// (tools quote devices and files in their failures) by their last part.

std::string scrubbed(const std::string& text) {
  std::string spool = spoolPrefix();
  auto pathChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/-+~@%:,=", c) != nullptr;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A slash opens a path only at the start of the text or after a blank, quote, bracket or
    // similar, so "read/write" is copied unchanged.
    bool starts = text[i] == '/' && (i == 0 || std::strchr(" \t'\"(<[=:", text[i - 1]) != nullptr);
    if (!starts) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && pathChar(text[end])) ++end;
    std::string path = text.substr(i, end - i);
    // Punctuation at the end belongs to the sentence. Moving end back with it lets the main loop
    // copy it: "/dev/sr0: busy" is first cut as "/dev/sr0:", loses the colon, and comes out as
    // "sr0: busy".
    while (!path.empty() && std::strchr(".,:", path.back())) {
      path.pop_back();
      --end;
    }
    if (!spool.empty() && path.rfind(spool, 0) == 0) {
      out += path;
    } else {
      // Without its trailing slashes "/usr/lib/" gives "lib" and not an empty last part. A lone
      // "/" is left as it is here, and the substr below then yields nothing for it.
      std::string trimmed = path;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      size_t slash = trimmed.find_last_of('/');
      out += slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    }
    i = end;
  }
  return out;
}

// When the item cannot be read the answer is true, and job and history documents go on naming
// users.
bool showUsers() {
  try {
    return config().getActiveBoolean(key::showUsers);
  } catch (const Exception&) {
    return true;
  }
}

// Falls back to 10 lines when the item cannot be read, so the status document still gets its
// history.
int historyLength() {
  try {
    return config().getActiveInt(key::historyLength);
  } catch (const Exception&) {
    return 10;
  }
}

Json mediumDocument(const MediumRecord& m, bool admin) {
  Json d;
  d["present"] = m.present;
  d["kind"] = textOrNull(m.kind);
  d["status"] = textOrNull(m.status);
  // Three cases: below 0 is unknown and gives null, 1 gives true, any other value gives false.
  d["erasable"] = m.erasable < 0 ? Json(nullptr) : Json(m.erasable == 1);
  d["capacityBytes"] = known(m.capacityBytes);
  d["usedBytes"] = known(m.usedBytes);
  d["freeBytes"] = known(m.freeBytes);
  d["hasUserId"] = m.hasUserId;
  // Callers without admin still learn from hasUserId that there is an ID, but not its text.
  d["userId"] = admin && m.hasUserId ? Json(m.userId) : Json(nullptr);
  d["seenAt"] = isoTime(m.seenAt);
  d["jobId"] = m.jobId > 0 ? Json(m.jobId) : Json(nullptr);
  return d;
}

Json driveDocument(const DriveView& v, bool admin) {
  Json d;
  d["number"] = v.number;
  d["name"] = v.name;
  d["device"] = v.device;
  d["capabilities"] = mediaList(v.capabilities);
  d["writes"] = v.writes;
  d["writer"] = v.writer;
  d["state"] = v.state;
  d["stateSince"] = isoTime(v.stateSince);
  d["jobId"] = v.jobId > 0 ? Json(v.jobId) : Json(nullptr);
  d["user"] = textOrNull(v.user);
  d["client"] = textOrNull(v.client);
  // Only a negative value means no progress is known; 0 is a real reading and stays 0.
  d["percent"] = v.percent < 0 ? Json(nullptr) : Json(v.percent);
  d["writtenBytes"] = known(v.writtenBytes);
  d["totalBytes"] = known(v.totalBytes);
  d["speedBytesPerSecond"] = v.speedBytesPerSecond < 0 ? Json(nullptr) : Json(std::llround(v.speedBytesPerSecond));
  d["speedFactor"] = known(v.speedFactor);
  d["etaSeconds"] = known(v.etaSeconds);
  d["reservationLeftSeconds"] = known(v.reservationLeftSeconds);
  // An unset value gives null, which a client must keep apart from false, the answer for a drive
  // known not to be stalled.
  d["stalled"] = v.stalled ? Json(*v.stalled) : Json(nullptr);
  d["medium"] = v.medium ? mediumDocument(*v.medium, admin) : Json(nullptr);
  return d;
}

}  // namespace

Json isoTime(time_t t) {
  if (t <= 0) return nullptr;
  // strftime's %z is "+0100"; ISO 8601 text has "+01:00".
  std::string text = localTimeText(t, "%Y-%m-%dT%H:%M:%S%z");
  // The colon goes in before the last two characters, turning +0100 into +01:00. The size test
  // keeps the unsigned subtraction from wrapping on an empty text.
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
}

Json drivesDocument(bool admin) {
  Json list = Json::array();
  for (const DriveView& v : driveViews()) list.push_back(driveDocument(v, admin));
  return list;
}

Json queueDocument() {
  Json list = Json::array();
  for (const QueueView& q : queueViews()) {
    Json e;
    e["rank"] = q.rank;
    e["jobId"] = q.jobId > 0 ? Json(q.jobId) : Json(nullptr);
    e["kind"] = q.kind;
    e["user"] = textOrNull(q.user);
    e["since"] = isoTime(q.since);
    e["waitsFor"] = q.waitsFor;
    e["medium"] = textOrNull(q.medium);
    e["drive"] = q.drive > 0 ? Json(q.drive) : Json(nullptr);
    list.push_back(std::move(e));
  }
  return list;
}

Json heldDocument() {
  Json d;
  // One copy serves the list, the held flag and the drive, so these three always agree.
  std::vector<HeldView> held = heldViews();
  Json list = Json::array();
  for (const HeldView& h : held) {
    Json e;
    e["user"] = textOrNull(h.user);
    e["drive"] = h.drive > 0 ? Json(h.drive) : Json(nullptr);
    e["since"] = isoTime(h.since);
    list.push_back(std::move(e));
  }
  d["held"] = !held.empty();
  // Names the drive of the first held upload only; the others are found in the uploads list. The
  // test for empty must come first because front() needs an element.
  d["drive"] = held.empty() || held.front().drive <= 0 ? Json(nullptr) : Json(held.front().drive);
  d["uploads"] = std::move(list);
  return d;
}

Json jobDocument(const JobRecord& job) {
  bool users = showUsers();
  Json d;
  d["id"] = job.id;
  d["kind"] = jobKindName(job.kind);
  d["state"] = jobStateName(job.state);
  // The setting is read once above, so user and session are hidden or shown together.
  d["user"] = users ? textOrNull(job.user) : Json(nullptr);
  d["session"] = users ? textOrNull(job.session) : Json(nullptr);
  d["medium"] = textOrNull(job.medium);
  d["copies"] = job.copies;
  d["copiesDone"] = job.copiesDone;
  d["drive"] = job.drive > 0 ? Json(job.drive) : Json(nullptr);
  d["offline"] = job.offline;
  d["sizeBytes"] = job.sizeBytes > 0 ? Json(job.sizeBytes) : Json(nullptr);
  d["acceptedAt"] = isoTime(job.acceptedAt);
  d["startedAt"] = isoTime(job.startedAt);
  d["endedAt"] = isoTime(job.endedAt);
  d["result"] = textOrNull(scrubbed(job.result));
  // Tells only that somebody cancelled, not who.
  d["cancelRequested"] = !job.cancelledBy.empty();
  // Where it works now: the drives whose holder runs it.
  Json drives = Json::array();
  // An ended job keeps an empty array. The loop does not stop at the first match, so a job running
  // on several drives lists them all.
  if (job.endedAt == 0)
    for (const DriveView& v : driveViews())
      if (v.jobId == job.id) drives.push_back(v.number);
  d["drives"] = std::move(drives);
  d["source"] = "server";
  return d;
}

Json jobFromHistory(long long id) {
  std::optional<HistoryEntry> e = status().historyOfJob(id);
  if (!e) return nullptr;
  JobRecord job;
  job.id = id;
  job.kind = e->kind == "C" ? JobKind::kCopy : JobKind::kBurn;
  job.state = e->result == "OK" ? JobState::kDone : JobState::kFailed;
  job.result = e->result;
  // Must come before the assignments below, which replace values jobDocument took from a record
  // that is mostly unfilled. The result text has been through scrubbed by then.
  Json d = jobDocument(job);
  // What the history line has: when it ended, who (as the line names
  // the client), the result; the rest is unknown.
  d["kind"] = e->kind == "C" ? Json("copy") : e->kind.empty() ? Json(nullptr) : Json("burn");
  d["user"] = showUsers() ? textOrNull(e->user) : Json(nullptr);
  d["copies"] = nullptr;
  d["copiesDone"] = nullptr;
  d["offline"] = nullptr;
  // An eight-character date is cut 4-2-2 and joined to the time, so 20240315 becomes 2024-03-15T
  // and the time. Any other length leaves the text empty and endedAt null.
  std::string when = e->date.size() == 8 ? e->date.substr(0, 4) + "-" + e->date.substr(4, 2) + "-" +
                                               e->date.substr(6, 2) + "T" + e->time
                                         : std::string();
  d["endedAt"] = textOrNull(when);
  d["source"] = "history";
  return d;
}

Json jobsDocument() {
  Json d;
  Json active = Json::array();
  for (const JobRecord& j : jobs().active()) active.push_back(jobDocument(j));
  Json ended = Json::array();
  std::vector<JobRecord> done = jobs().ended();
  // Walks the registry's list backwards to put the newest job first; this relies on ended() giving
  // the oldest first.
  for (auto it = done.rbegin(); it != done.rend(); ++it) ended.push_back(jobDocument(*it));
  d["active"] = std::move(active);
  d["ended"] = std::move(ended);
  d["queue"] = queueDocument();
  return d;
}

Json historyDocument(int limit) {
  bool users = showUsers();
  Json list = Json::array();
  for (const HistoryEntry& e : status().history(limit)) {
    Json h;
    h["number"] = e.number;
    // A date that is not eight characters long is passed on as it stands, not dropped.
    std::string date = e.date.size() == 8 ? e.date.substr(0, 4) + "-" + e.date.substr(4, 2) + "-" + e.date.substr(6, 2)
                                          : e.date;
    h["date"] = date;
    h["time"] = e.time;
    h["user"] = users ? textOrNull(e.user) : Json(nullptr);
    h["sizeBytes"] = e.sizeKB * 1024;
    h["result"] = scrubbed(e.result);
    h["ok"] = e.result.find("OK") != std::string::npos;
    h["jobId"] = e.jobId > 0 ? Json(e.jobId) : Json(nullptr);
    h["kind"] = textOrNull(e.kind);
    list.push_back(std::move(h));
  }
  return list;
}

Json statisticsDocument() {
  Status& s = status();
  Json d;
  d["sessionsSinceStart"] = s.sessionsSinceStart();
  d["sessionsInAll"] = s.sessionsBeforeStart() + s.sessionsSinceStart();
  // Megabytes to bytes: 700 gives 734003200.
  d["writtenBytesSinceStart"] = s.mbSinceStart() * 1024 * 1024;
  d["writtenBytesInAll"] = (s.mbBeforeStart() + s.mbSinceStart()) * 1024 * 1024;
  Json ended;
  for (JobState state : {JobState::kDone, JobState::kFailed, JobState::kCancelled})
    ended[jobStateName(state)] = jobs().endedCount(state);
  d["jobsSinceStart"] = std::move(ended);
  d["lastJobId"] = jobs().lastId();
  return d;
}

Json statusDocument(bool admin) {
  Json d;
  // The inner braces matter: a list of pairs that each start with a string becomes a JSON object,
  // while a single flat pair would become an array.
  d["server"] = {{"product", "ARDserver"}, {"version", ARD_VERSION}, {"time", isoTime(std::time(nullptr))}};
  Json drives = drivesDocument(admin);
  bool reader = false;
  // Reads back the documents just built, so driveDocument must keep setting "writer" as a boolean.
  // One drive that is no writer changes the title; with no drives it stays "Writers".
  for (const Json& drive : drives)
    if (!drive["writer"].get<bool>()) reader = true;
  d["drivesTitle"] = reader ? "Drives" : "Writers";
  d["drives"] = std::move(drives);
  d["queue"] = queueDocument();
  d["heldUploads"] = heldDocument();
  Json connections;
  connections["open"] = config().openConnections();
  connections["max"] = config().getActiveInt(key::maxOpenConnections);
  connections["maxProjects"] = config().getActiveInt(key::maxOpenSessions);
  Json store;
  // Widened before multiplying: 4096 MB is 4294967296 bytes, more than a 32-bit int holds.
  store["maxBytesPerProject"] = static_cast<long long>(config().maxMBytesPerSession()) * 1024 * 1024;
  if (storeExists()) {
    // The leading :: is needed because the local Json named store hides the function.
    Store& spool = ::store();
    connections["projects"] = spool.activeCount();
    store["projects"] = spool.sessionsTotal();
    store["usedBytes"] = static_cast<long long>(spool.sizeInKBytes()) * 1024;
    store["limitBytes"] = static_cast<long long>(spool.maxSizeInKBytes()) * 1024;
  } else {
    // Without a store the fields stay in the document as null, so clients find the same keys
    // either way.
    connections["projects"] = nullptr;
    store["projects"] = nullptr;
    store["usedBytes"] = nullptr;
    store["limitBytes"] = nullptr;
  }
  d["connections"] = std::move(connections);
  d["store"] = std::move(store);
  d["statistics"] = statisticsDocument();
  d["history"] = historyDocument(historyLength());
  // The level only: the texts name files and programs of the server.
  d["configuration"] = {{"errorLevel", config().errorLevel()}};
  return d;
}

// The -1 puts everything on one line without added blanks, and false leaves non-ASCII characters
// unescaped. The default error handler would throw on invalid UTF-8.
std::string text(const Json& document) { return document.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace api
