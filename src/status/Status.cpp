#include "status/Status.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "config/Config.h"
#include "config/TLSSettings.h"
#include "config/Writer.h"
#include "core/Certificate.h"
#include "core/Escape.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "store/Store.h"

namespace {

constexpr std::string_view kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr std::string_view kCellEnd = "</td>";
constexpr std::string_view kCellColour = "\"<i18n>colorTableCellBackground</i18n>\"";

std::string number(long long n) { return std::to_string(n); }

// hh:mm:ss of a duration taken as a time since the epoch (a day wraps).
std::string clockOf(long long seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", utc.tm_hour % 100, utc.tm_min % 100, utc.tm_sec % 100);
  return text;
}

const char* stateText(int state) {
  switch (state) {
    case kBlanking: return "<i18n>blanking CD-RW</i18n> (cdrecord)";
    case kMakingImage: return "<i18n>creating image</i18n> (mkisofs)";
    case kWriting: return "<i18n>writing</i18n> (cdrecord)";
    case kFixating: return "<i18n>fixating</i18n> (cdrecord)";
    case kVerifying: return "<i18n>verifying</i18n>";
    case kReading: return "<i18n>reading</i18n>";
    default: return "";
  }
}

}  // namespace

Status::Status() { theLog.write(2, "Status::Status()"); }

Status& status() {
  static Status instance;
  return instance;
}

std::string Status::cell(std::string_view content) {
  std::string text;
  text.reserve(kCellStart.size() + content.size() + kCellEnd.size());
  text += kCellStart;
  text += content;
  text += kCellEnd;
  return text;
}

std::string Status::cellWithSpan(int columns) {
  return "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\" colspan=\"" + number(columns) + "\">";
}

void Status::addSession(const String& date, const String& time, const String& user, long long sizeKB,
                        const String& result) {
  MutexLock lock(sessionsMutex_);
  addSessionLocked(date, time, user, sizeKB, result);
}

void Status::addSessionLocked(const String& date, const String& time, const String& user, long long sizeKB,
                              const String& result) {
  if (result.contains("OK")) {
    sessionsSince_ += 1;
    mbSince_ += sizeKB / 1024;
  }
  int no = ++sessionNumber_;
  bool showUsers = config().getActiveBoolean(key::showUsers);

  std::string row = cell(number(no));
  row += cell(escapeHtml(date.view()));
  row += cell(escapeHtml(time.view()));
  row += cell(showUsers ? escapeHtml(user.view()) : std::string("<i18n>anonymous</i18n>"));
  row += "<td align=\"right\" bgcolor=";
  row += kCellColour;
  row += " nowrap=\"nowrap\">";
  row += sizeKB <= 1024 ? number(sizeKB) + " KB" : number(sizeKB / 1024) + " MB";
  row += kCellEnd;
  row += cell(escapeHtml(result.view()));

  rows_[static_cast<size_t>((start_ + count_) % kHistorySize)] = std::move(row);
  if (count_ == kHistorySize)
    start_ = (start_ + 1) % kHistorySize;
  else
    ++count_;
}

void Status::startCounting() {
  sessionsBefore_ = sessionsSince_.exchange(0);
  mbBefore_ = mbSince_.exchange(0);
}

void Status::clear() {
  MutexLock lock(sessionsMutex_);
  for (auto& row : rows_) row.clear();
  count_ = start_ = 0;
  sessionNumber_ = sessionsBefore_ = sessionsSince_ = 0;
  mbBefore_ = mbSince_ = 0;
}

int Status::historyCount() const {
  MutexLock lock(sessionsMutex_);
  return count_;
}

String Status::sessionsBlock() const {
  int wanted = config().getActiveInt(key::historyLength);
  std::string text =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n"
      "</tr>\n";
  MutexLock lock(sessionsMutex_);
  for (int i = 0; i < wanted && i < count_; ++i) {
    text += "<tr>";
    text += rows_[static_cast<size_t>((start_ + count_ - 1 - i) % kHistorySize)];
    text += "</tr>\n";
  }
  return String(text);
}

String Status::writersBlock() const {
  std::vector<Writer> writers = config().writers();
  bool showUsers = config().getActiveBoolean(key::showUsers);
  std::string text;
  for (size_t i = 0; i < writers.size() && i < static_cast<size_t>(kMaxWriters); ++i) {
    const Writer& writer = writers[i];
    const WriterState& state = writerTable().at(static_cast<int>(i));
    text += "<tr>";
    text += cell(number(static_cast<long long>(i) + 1));
    text += cell(escapeHtml(writer.displayName.view()));
    text += cell(escapeHtml(writer.capabilities.view()));
    text += kCellStart;
    int code = state.state.load();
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
      long long left = state.reservationDeadline.load() - static_cast<long long>(std::time(nullptr));
      text += clockOf(left > 0 ? left : 0);
    } else {
      text += stateText(code);
      text += kCellEnd;
      text += kCellStart;
      text += "&nbsp;" + number(state.percent.load()) + "%";
    }
    text += kCellEnd;
    text += "</tr>";
  }
  return String(text);
}

String Status::connectionsBlock() const {
  int maxConnections = config().getActiveInt(key::maxOpenConnections);
  int maxSessions = config().getActiveInt(key::maxOpenSessions);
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
  text += cell(number((mbBefore + mbSince) / 1024));
  text += "</tr>\n";
  return String(text);
}

String Status::storeBlock() const {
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
  text += cell(sessions + " <i18n>projects</i18n>");
  text += cell(number(config().maxMBytesPerSession()) + " <i18n>MB</i18n> <i18n>per project</i18n>");
  text += "</tr><tr>";
  text += cell(size + " <i18n>MB</i18n>");
  text += cell(limit + " <i18n>MB</i18n>");
  text += "</tr>\n";
  return String(text);
}

// The certificate of the TLS port, so that a user asked to trust it can
// compare its fingerprint; nothing while the port is off.
std::string Status::tlsTable() {
  int port = config().getActiveInt(key::tlsPortNo) & 0xffff;
  if (port == 0) return std::string();
  std::string rows;
  if (std::optional<CertificateInfo> info = TLSSettings::certificateInForce()) {
    rows += "<tr>" + cell("<i18n>Certificate</i18n>") + cell(escapeHtml(info->subject)) + "</tr>\n";
    rows += "<tr>" + cell("<i18n>Valid until</i18n>") + cell(certificate::timeText(info->notAfter)) + "</tr>\n";
    rows += "<tr>" + cell("<i18n>SHA-256 fingerprint</i18n>") +
            cell("<code class=\"fingerprint\">" + info->fingerprint + "</code>") + "</tr>\n";
  } else {
    rows += "<tr>" + cell("<i18n>Certificate</i18n>") + cell("<i18n>none in use</i18n>") + "</tr>\n";
  }
  return "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellspacing=\"1\" cellpadding=\"4\" "
         "align=\"center\" class=\"grid\">\n"
         "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th colspan=\"2\"><i18n>Encrypted "
         "connections</i18n>: "
         "<i18n>port</i18n> " +
         std::to_string(port) + "</th></tr>\n" + rows + "</table>\n<br>\n";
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
    if (version.isEmpty()) continue;
    text += "<tr>";
    text += cell(std::string("<a href=\"") + tool.home + "\">" + tool.name + "</a>");
    text += cell(escapeHtml(version.view()));
    text += "</tr>\n";
  }
  text += "</table>\n<br>\n";
  text += tlsTable();
  text +=
      "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellspacing=\"1\" cellpadding=\"4\" "
      "align=\"center\" class=\"grid\">\n"
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">"
      "<th><i18n>Translation</i18n></th><th><i18n>Translator(s)</i18n></th></tr>\n<tr>";
  text += cell("<i18n>translationLanguage</i18n>");
  text += cell("<i18n>translators</i18n>");
  text += "</tr>\n</table>\n</body>\n</html>\n";
  return String(text);
}
