/*
 * Holds a fixed-size ring of finished sessions with running totals, and renders these and the live
 * state of drives, queue, media and store as HTML fragments. Sessions enter through addSession or
 * addSessionLocked; pages read them back through history, which copies rows under sessionsMutex_,
 * while statisticsBlock loads the totals without that lock. The block methods take views from
 * driveViews, queueViews and heldViews and build their rows with cell. cell escapes nothing, so
 * callers pass names and results through escapeHtml first, and the i18n marks stay in the text
 * unresolved.
 */
#include "status/Status.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "config/Config.h"
#include "config/Writer.h"
#include "core/Escape.h"
#include "core/Log.h"
#include "core/TimeText.h"
#include "queues/WriterTable.h"
#include "status/Activity.h"
#include "store/Store.h"

namespace {

constexpr std::string_view kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr std::string_view kCellEnd = "</td>";
// The quoted colour alone, for a cell that needs more attributes than kCellStart gives, such as
// the size in sessionsBlock.
constexpr std::string_view kCellColour = "\"<i18n>colorTableCellBackground</i18n>\"";

std::string number(long long n) { return std::to_string(n); }

// hh:mm:ss of a duration taken as a time since the epoch (a day wraps).
std::string clockOf(long long seconds) {
  // Negative spans are not handled here; writersBlock clamps an expired reservation to 0 before it
  // calls.
  time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", utc.tm_hour % 100, utc.tm_min % 100, utc.tm_sec % 100);
  return text;
}

// writeSessionLine cuts the time out of "YYYYMMDD HH:MM:SS" from the ninth character on, which
// leaves a blank in front; addSessionLocked takes it off with this.
std::string trimmed(std::string text) {
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The statistics' YYYYMMDD as the pages write dates: YYYY-MM-DD.
std::string dateOfStatistics(const std::string& date) {
  // Anything but eight digits goes back unchanged, since the date may come from a line of the
  // file. 20240131 becomes 2024-01-31.
  if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos) return date;
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

// YYYY-MM-DD HH:MM:SS in local time, as the pages write every date.
std::string dateTime(time_t t) { return t <= 0 ? std::string("&nbsp;") : localTimeText(t, "%Y-%m-%d %H:%M:%S"); }

// Sizes in one unit on every table: MB (MiB) with one decimal.
std::string megabytes(long long bytes) {
  char text[32];
  // 1572864 bytes give "1.5 MB". progressNote cuts the last three characters off this text, so the
  // unit must keep its length or both must change together.
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// "CD-R, CD-RW, " as a list: without the separator the writer list ends in.
std::string capabilitiesText(std::string list) {
  while (!list.empty() && (list.back() == ' ' || list.back() == ',')) list.pop_back();
  return list;
}

// h:mm:ss of a duration.
std::string durationOf(long long seconds) {
  char text[80];
  // Hours run on past a day, unlike in clockOf: 3725 seconds give 1:02:05 and 90000 give 25:00:00.
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

// " &middot; job N by user" after a drive's state, when it works for a job.
std::string jobNote(const DriveView& d, bool withUser) {
  if (d.jobId <= 0) return "";
  std::string text = " &middot; <i18n>job</i18n> " + number(d.jobId);
  if (withUser && !d.user.empty()) text += " <i18n>by</i18n> " + escapeHtml(d.user);
  return text;
}

// What a drive's progress figure leaves out: amounts, speed, time left.
std::string progressNote(const DriveView& d) {
  std::string text;
  // The unit is cut from the first amount, so the pair reads "1.5 / 700.0 MB". A negative
  // writtenBytes or a total of 0 leaves the amounts out.
  if (d.writtenBytes >= 0 && d.totalBytes > 0)
    text += " &middot; " + megabytes(d.writtenBytes).substr(0, megabytes(d.writtenBytes).size() - 3) + " / " +
            megabytes(d.totalBytes);
  if (d.speedFactor > 0) {
    char speed[32];
    std::snprintf(speed, sizeof speed, " &middot; %.1fx", d.speedFactor);
    text += speed;
  }
  if (d.etaSeconds > 0) text += " &middot; " + durationOf(d.etaSeconds) + " <i18n>left</i18n>";
  return text;
}

std::string waitText(const QueueView& q) {
  // A drive of 0 or less names no drive and adds nothing. The spool answer leaves the drive out in
  // any case.
  std::string drive = q.drive > 0 ? " (<i18n>drive</i18n> " + number(q.drive) + ")" : std::string();
  if (q.waitsFor == "medium") return "<i18n>a medium</i18n>: " + escapeHtml(q.medium) + drive;
  if (q.waitsFor == "reservation") return "<i18n>a reservation to end</i18n>" + drive;
  if (q.waitsFor == "spool") return "<i18n>room in the spool area</i18n>";
  // Also the answer for a waitsFor value that none of the tests above knows.
  return "<i18n>a writer</i18n>" + (q.medium.empty() ? std::string() : " (" + escapeHtml(q.medium) + ")") + drive;
}

const char* stateText(int state) {
  // kFree and kReserved have no text here, because writersBlock deals with both before it asks.
  // The texts carry i18n marks and must not be escaped.
  switch (state) {
    case kBlanking: return "<i18n>blanking CD-RW</i18n> (cdrecord)";
    case kMakingImage: return "<i18n>creating image</i18n> (mkisofs)";
    case kWriting: return "<i18n>writing</i18n> (cdrecord)";
    case kFixating: return "<i18n>fixating</i18n> (cdrecord)";
    case kVerifying: return "<i18n>verifying</i18n>";
    case kReading: return "<i18n>reading</i18n>";
    case kEjecting: return "<i18n>ejecting</i18n>";
    case kInspecting: return "<i18n>inspecting</i18n>";
    default: return "";
  }
}

}  // namespace

Status::Status() { theLog.write(2, "Status::Status()"); }

Status& status() {
  // Built at the first call, and the language makes that safe when several threads call at once.
  static Status instance;
  return instance;
}

std::string Status::cell(std::string_view content) {
  std::string text;
  // Reserving the full length first keeps the three appends from growing the string step by step.
  text.reserve(kCellStart.size() + content.size() + kCellEnd.size());
  text += kCellStart;
  text += content;
  text += kCellEnd;
  return text;
}

std::string Status::cellWithSpan(int columns) {
  // Opens the cell only; the caller adds the content and kCellEnd.
  return "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\" colspan=\"" + number(columns) + "\">";
}

void Status::addSession(const String& date, const String& time, const String& user, long long sizeKB,
                        const String& result, long long jobId, const std::string& kind) {
  // The lock is taken here, so a caller that already holds it must use addSessionLocked instead.
  // writeSessionLine does so, to keep the file line and the history entry in one step.
  MutexLock lock(sessionsMutex_);
  addSessionLocked(date, time, user, sizeKB, result, jobId, kind);
}

void Status::addSessionLocked(const String& date, const String& time, const String& user, long long sizeKB,
                              const String& result, long long jobId, const std::string& kind) {
  // A result without "OK", such as "interrupted", enters the history but not the totals. The size
  // is cut to whole MB for each session: 1500 KB add 1.
  if (result.contains("OK")) {
    sessionsSince_ += 1;
    mbSince_ += sizeKB / 1024;
  }
  HistoryEntry entry;
  // Counts on past the size of the ring, so a row keeps its number when older ones are
  // overwritten.
  entry.number = ++sessionNumber_;
  entry.date = date.str();
  entry.time = trimmed(time.str());
  entry.user = user.str();
  entry.sizeKB = sizeKB;
  entry.result = result.str();
  entry.jobId = jobId;
  entry.kind = kind;
  // The slot after the newest entry. In a full ring that is start_ itself, the oldest row, which
  // is overwritten before start_ moves on. With a size of 4, start_ 1 and count_ 4, the slot is (1
  // + 4) % 4 = 1 and start_ becomes 2.
  rows_[static_cast<size_t>((start_ + count_) % kHistorySize)] = std::move(entry);
  if (count_ == kHistorySize)
    start_ = (start_ + 1) % kHistorySize;
  else
    ++count_;
}

void Status::startCounting() {
  // Moves what was counted so far to the "before" figures and starts again at 0. load calls this
  // after it has read the old lines, so they count as earlier sessions. The assignment replaces
  // the old figure, so a second call would lose the first one's totals.
  sessionsBefore_ = sessionsSince_.exchange(0);
  mbBefore_ = mbSince_.exchange(0);
}

void Status::clear() {
  // Rows, positions and counters are reset under one lock, so history never sees a count that
  // points at emptied rows.
  MutexLock lock(sessionsMutex_);
  for (auto& row : rows_) row = HistoryEntry();
  count_ = start_ = 0;
  sessionNumber_ = sessionsBefore_ = sessionsSince_ = 0;
  mbBefore_ = mbSince_ = 0;
}

int Status::historyCount() const {
  MutexLock lock(sessionsMutex_);
  return count_;
}

std::vector<HistoryEntry> Status::history(int limit) const {
  // Copies are returned, so the caller can build its page after the lock is released.
  MutexLock lock(sessionsMutex_);
  std::vector<HistoryEntry> out;
  // Newest first, going backwards from start_ + count_ - 1. With a size of 4, start_ 2 and count_
  // 4, the first slot is 5 % 4 = 1. A limit of 0 or less gives an empty list.
  for (int i = 0; i < limit && i < count_; ++i)
    out.push_back(rows_[static_cast<size_t>((start_ + count_ - 1 - i) % kHistorySize)]);
  return out;
}

std::optional<HistoryEntry> Status::historyOfJob(long long jobId) const {
  // 0 stands for a session without a job number, so searching for it would match unrelated
  // entries.
  if (jobId <= 0) return std::nullopt;
  MutexLock lock(sessionsMutex_);
  // Searched from the newest back, so of several entries with the same job number the latest one
  // is returned.
  for (int i = 0; i < count_; ++i) {
    const HistoryEntry& e = rows_[static_cast<size_t>((start_ + count_ - 1 - i) % kHistorySize)];
    if (e.jobId == jobId) return e;
  }
  return std::nullopt;
}

String Status::sessionsBlock() const {
  int wanted = config().getActiveInt(key::historyLength);
  bool showUsers = config().getActiveBoolean(key::showUsers);
  std::string text =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th><th><i18n>Job</i18n></th>\n"
      "</tr>\n";
  for (const HistoryEntry& e : history(wanted)) {
    text += "<tr>";
    text += cell(number(e.number));
    // Date, time and result may have been read from the file as they stood there, so they are
    // escaped like the user name.
    text += cell(escapeHtml(dateOfStatistics(e.date)));
    text += cell(escapeHtml(e.time));
    text += cell(showUsers ? escapeHtml(e.user) : std::string("<i18n>anonymous</i18n>"));
    // Written out by hand because cell has no way to add the alignment and nowrap.
    text += "<td align=\"right\" bgcolor=";
    text += kCellColour;
    text += " nowrap=\"nowrap\">";
    // The history keeps KB and megabytes takes bytes.
    text += megabytes(e.sizeKB * 1024);
    text += kCellEnd;
    text += cell(escapeHtml(e.result));
    text += cell(e.jobId > 0 ? number(e.jobId) : std::string("&nbsp;"));
    text += "</tr>\n";
  }
  return String(text);
}

String Status::writersBlock() const {
  std::vector<DriveView> drives = driveViews();
  bool showUsers = config().getActiveBoolean(key::showUsers);
  std::string text;
  for (const DriveView& d : drives) {
    // Drive numbers start at 1, the writer table at 0. The owner, deadline and percentage are read
    // from this live state, so they can be slightly newer than the view in d.
    const WriterState& state = writerTable().at(d.number - 1);
    text += "<tr>";
    text += cell(number(d.number));
    text += cell(escapeHtml(d.name));
    text += cell(escapeHtml(capabilitiesText(d.capabilities)));
    // The state cell is opened here. Each branch below closes it and opens the detail cell, which
    // is closed after the branches; a new branch must do the same or the row breaks.
    text += kCellStart;
    int code = d.stateCode;
    if (code == kFree) {
      text += "<i18n>free</i18n>";
      text += kCellEnd;
      text += kCellStart;
      text += "&nbsp;";
    } else if (code == kReserved) {
      text += "<i18n>reserved</i18n>";
      if (showUsers) {
        text += " <i18n>by</i18n> ";
        text += escapeHtml(state.ownerLabel().view());
      }
      text += kCellEnd;
      text += kCellStart;
      // A deadline that has passed gives a negative rest, shown as 00:00:00.
      long long left = state.reservationDeadline.load() - static_cast<long long>(std::time(nullptr));
      text += clockOf(left > 0 ? left : 0);
      // No name in this note: the owner stands in the state cell already, when users may be shown
      // at all.
      text += jobNote(d, false);
    } else {
      text += stateText(code);
      text += kCellEnd;
      text += kCellStart;
      text += "&nbsp;" + number(state.percent.load()) + "%";
      text += progressNote(d);
      // Here the name follows the setting, as the state cell has none.
      text += jobNote(d, showUsers);
    }
    text += kCellEnd;
    text += "</tr>";
  }
  return String(text);
}

String Status::drivesTitle() const {
  // One reader among the drives is enough for the wider title.
  return listsReader(driveViews()) ? String("<i18n>Drives</i18n>") : String("<i18n>Writers</i18n>");
}

String Status::queueBlock() const {
  std::vector<QueueView> queue = queueViews();
  std::string text =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">"
      "<th><i18n>Rank</i18n></th><th><i18n>Job</i18n></th><th><i18n>User</i18n></th>"
      "<th><i18n>Waiting since</i18n></th><th><i18n>Waits for</i18n></th></tr>\n";
  if (queue.empty()) {
    // The span of 5 equals the number of header columns above and must change with them.
    text += "<tr>" + cellWithSpan(5) + "<i18n>Nobody waits.</i18n>" + std::string(kCellEnd) + "</tr>\n";
    return String(text);
  }
  for (const QueueView& q : queue) {
    text += "<tr>";
    text += cell(number(q.rank));
    text += cell(q.jobId > 0 ? number(q.jobId) : std::string("&nbsp;"));
    text += cell(q.user.empty() ? std::string("<i18n>anonymous</i18n>") : escapeHtml(q.user));
    text += cell(dateTime(q.since));
    // waitText has escaped the medium name itself and returns markup, so it goes in as it is.
    text += cell(waitText(q));
    text += "</tr>\n";
  }
  return String(text);
}

String Status::heldBlock() const {
  std::vector<HeldView> held = heldViews();
  // With nothing held back the whole paragraph goes, heading included.
  if (held.empty()) return String();
  std::string text = "<p class=\"held\"><i18n>Uploads held back while a writer burns</i18n>:";
  for (const HeldView& h : held) {
    text += "<br>\n";
    text += h.user.empty() ? std::string("<i18n>anonymous</i18n>") : escapeHtml(h.user);
    text += " &middot; <i18n>for drive</i18n> " + number(h.drive);
    text += " &middot; <i18n>since</i18n> " + dateTime(h.since);
  }
  text += "</p>\n";
  return String(text);
}

String Status::mediaBlock() const {
  std::string text =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">"
      "<th><i18n>No</i18n></th><th><i18n>Medium</i18n></th><th><i18n>State</i18n></th>"
      "<th><i18n>Capacity</i18n></th><th><i18n>Used</i18n></th><th><i18n>Free</i18n></th>"
      "<th><i18n>Seen</i18n></th></tr>\n";
  for (const DriveView& d : driveViews()) {
    text += "<tr>";
    text += cell(number(d.number));
    if (!d.medium) {
      // The row must fill seven columns: the number and a span of 6 here; for a drive without a
      // medium, the number, a span of 5 and the time it was looked at.
      text += cellWithSpan(6) + "<i18n>not looked at yet</i18n>" + std::string(kCellEnd) + "</tr>\n";
      continue;
    }
    const MediumRecord& m = *d.medium;
    if (!m.present) {
      text += cellWithSpan(5) + "<i18n>no medium</i18n>" + std::string(kCellEnd);
    } else {
      std::string kind = m.kind.empty() ? std::string("?") : escapeHtml(m.kind);
      if (m.hasUserId) kind += " (<i18n>user ID</i18n>)";
      text += cell(kind);
      // The status serves as the key of an i18n mark, not as plain text.
      text += cell(m.status.empty() ? std::string("?") : "<i18n>" + m.status + "</i18n>");
      // A negative amount means unknown and shows as "?", while 0 is a real figure and shows as
      // "0.0 MB".
      for (long long bytes : {m.capacityBytes, m.usedBytes, m.freeBytes})
        text += cell(bytes < 0 ? std::string("?") : megabytes(bytes));
    }
    // Shared by both cases above, so an empty drive also tells when it was looked at and for which
    // job.
    text += cell(dateTime(m.seenAt) + (m.jobId > 0 ? " (<i18n>job</i18n> " + number(m.jobId) + ")" : std::string()));
    text += "</tr>\n";
  }
  return String(text);
}

String Status::connectionsBlock() const {
  int maxConnections = config().getActiveInt(key::maxOpenConnections);
  int maxSessions = config().getActiveInt(key::maxOpenSessions);
  // The store is asked only if it exists; until then the page shows "?" and not a misleading 0.
  std::string projects = storeExists() ? number(store().activeCount()) : "?";
  std::string text = "<tr>\n";
  text += cell("<i18n>Connections</i18n>");
  text += cell(number(config().openConnections()));
  text += cell(number(maxConnections));
  text += "</tr><tr>\n";
  text += cell("<i18n>Projects</i18n>");
  text += cell(projects);
  text += cell(number(maxSessions));
  text += "</tr>\n";
  return String(text);
}

String Status::statisticsBlock() const {
  // Four separate loads without the mutex: a session that ends in between may show in one figure
  // and not yet in another.
  long long since = sessionsSince_.load();
  long long before = sessionsBefore_.load();
  long long mbSince = mbSince_.load();
  long long mbBefore = mbBefore_.load();
  std::string text = "<tr>";
  text += cell("<i18n>Sessions</i18n>");
  text += cell(number(since));
  text += cell(number(before + since));
  text += "</tr>\n<tr>";
  text += cell("<i18n>GB written</i18n>");
  text += cell(number(mbSince / 1024));
  // Added up as MB before the division, so parts of a GB are not lost twice: 600 and 600 MB give 1
  // GB here, while each alone gives 0.
  text += cell(number((mbBefore + mbSince) / 1024));
  text += "</tr>\n";
  return String(text);
}

String Status::storeBlock() const {
  // These stay "?" while there is no store; the limit per project comes from the configuration and
  // is shown either way.
  std::string sessions = "?";
  std::string size = "?";
  std::string limit = "?";
  if (storeExists()) {
    Store& spool = store();
    sessions = number(spool.sessionsTotal());
    size = number(spool.sizeInKBytes() / 1024);
    limit = number(spool.maxSizeInKBytes() / 1024);
  }
  std::string text = "<tr>";
  // The number is text by now, so the singular is chosen by comparing with "1"; "?" takes the
  // plural.
  text += cell(sessions + (sessions == "1" ? " <i18n>project</i18n>" : " <i18n>projects</i18n>"));
  text += cell(number(config().maxMBytesPerSession()) + " <i18n>MB</i18n> <i18n>per project</i18n>");
  text += "</tr><tr>";
  text += cell(size + " <i18n>MB</i18n>");
  text += cell(limit + " <i18n>MB</i18n>");
  text += "</tr>\n";
  return String(text);
}

String Status::aboutPage() const {
  struct Tool {
    const char* name;
    const char* home;
    Config::Tool version;
  };
  static constexpr Tool kTools[] = {
      {"cdrdao", "https://packages.debian.org/stable/cdrdao", Config::kCdrdaoVersion},
      {"cdrecord", "https://packages.debian.org/stable/wodim", Config::kCdrecordVersion},
      {"dvd+rw-tools", "https://packages.debian.org/stable/dvd+rw-tools", Config::kDvdToolsVersion},
      {"mkisofs", "https://packages.debian.org/stable/genisoimage", Config::kMkisofsVersion},
      {"mpg123", "https://packages.debian.org/stable/mpg123", Config::kMpg123Version},
      {"ogg123", "https://packages.debian.org/stable/vorbis-tools", Config::kOgg123Version},
      {"sox", "https://packages.debian.org/stable/sox", Config::kSoxVersion},
  };
  // ARD_VERSION is joined to the literals around it by the compiler, so it must be a string
  // literal itself.
  std::string text =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
      "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
      "<html>\n<head>\n<title>ARDserver - <i18n>About</i18n></title>\n</head>\n<body>\n"
      "<h2 align=\"center\">ARDserver Pro " ARD_VERSION
      "</h2>\n"
      "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellspacing=\"1\" cellpadding=\"4\" "
      "align=\"center\" class=\"grid\">\n"
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th colspan=\"2\">"
      "<i18n>The local</i18n> ARDserver <i18n>uses</i18n>\n</th></tr>\n";
  for (const Tool& tool : kTools) {
    String version = config().version(tool.version);
    // A tool whose version text is empty gets no row.
    if (version.isEmpty()) continue;
    text += "<tr>";
    // Name and link are constants of the table above and need no escaping; the version text does.
    text += cell(std::string("<a href=\"") + tool.home + "\">" + tool.name + "</a>");
    text += cell(escapeHtml(version.view()));
    text += "</tr>\n";
  }
  text +=
      "</table>\n<br>\n"
      "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellspacing=\"1\" cellpadding=\"4\" "
      "align=\"center\" class=\"grid\">\n"
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">"
      "<th><i18n>Translation</i18n></th><th><i18n>Translator(s)</i18n></th></tr>\n<tr>";
  text += cell("<i18n>translationLanguage</i18n>");
  text += cell("<i18n>translators</i18n>");
  text += "</tr>\n</table>\n</body>\n</html>\n";
  return String(text);
}
