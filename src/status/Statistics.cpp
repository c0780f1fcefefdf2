#include "status/Statistics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/File.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/Process.h"
#include "core/Sys.h"
#include "core/TimeText.h"
#include "queues/JobRegistry.h"
#include "queues/WriterTable.h"
#include "status/JobJournal.h"
#include "status/Status.h"

namespace statistics {
namespace {

Mutex connectsMutex;  // one per file, held while its line is written
Mutex cdinfosMutex;

String fileName(const char* name) { return config().getActiveValue(key::logDir) + "/" + name; }

// The files' own time formats (shared with the records of running jobs).
std::string dateText(time_t t) { return JobJournal::dateText(t); }
std::string durationText(long long seconds) { return JobJournal::durationText(seconds); }

// One field of a line: blanks become "_", and so do tabs and line ends,
// which would split the field or start a record of their own (a client
// names its identity, and error texts quote its file names).
std::string underscored(const String& text) {
  std::string field = text.str();
  for (char& c : field)
    if (static_cast<unsigned char>(c) <= ' ') c = '_';
  return field;
}

long long writtenKBytes(const MediumInfo& medium) {
  if (medium.blocksRemaining >= medium.blocksCurrent) return 0;
  return (medium.sectorSize / 512) * (medium.blocksCurrent - medium.blocksRemaining) / 2;
}

void mailAdministrator(const String& address, const std::string& text) {
  try {
    Process mail(mailProgram());
    mail.addArg("-s");
    mail.addArg("CD-Writer-Error");
    mail.addArg(address);
    mail.start();
    mail.writeRaw(text.data(), text.size());
    mail.closeInput();
    // Its outcome is not ours to judge; only make sure it is reaped.
    while (mail.readLine(30)) {
    }
    mail.getResult();
  } catch (const Exception& e) {
    theLog.write(2, String::tmp + "mail: " + e.message);
  }
}

// Fields of a sessions line that end up in buffers of their own: cut to
// this many characters.
constexpr size_t kMaxField = 79;

std::vector<std::string_view> splitFields(std::string_view line, size_t maxFields, std::string_view& rest) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (fields.size() < maxFields) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  while (i < line.size() && blank(line[i])) ++i;
  rest = line.substr(i);
  return fields;
}

bool parseBytes(std::string_view field, long long& bytes) {
  if (field.empty()) return false;
  long long value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    if (value > (0x7fffffffffffffffLL - 9) / 10) return false;
    value = value * 10 + (c - '0');
  }
  bytes = value;
  return true;
}

// getline's growing buffer: lines of any length are read whole.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

String cut(std::string_view field) { return String(field.substr(0, kMaxField)); }

// The job number that lines end in since jobs have numbers: the last word
// of the result part, when the result has a word before it (a result is
// one word, its blanks written as "_"). It is taken off rest; 0 when the
// line has none.
long long takeJobId(std::string_view& rest) {
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  size_t blank = rest.find_last_of(" \t");
  if (blank == std::string_view::npos) return 0;
  long long id = 0;
  if (!parseBytes(rest.substr(blank + 1), id) || id <= 0) return 0;
  rest = rest.substr(0, blank);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return id;
}

// Opens a statistics file for appending; one that takes nothing is logged
// (the job or connection goes on without its line).
sys::File openForAppend(const String& path) {
  sys::File file = sys::openStream(path.str(), "ae");
  if (!file) theLog.write(1, String::tmp + "cannot append to " + path + ": " + sys::errorText(errno));
  return file;
}

// The jobs a daemon that was killed left running go into the history
// before it is read.
void recordInterruptedJobs(const String& sessions) {
  std::vector<std::string> lines = JobJournal::takeInterrupted(config().getActiveValue(key::logDir).str());
  if (lines.empty()) return;
  sys::File file = openForAppend(sessions);
  for (const std::string& line : lines) {
    theLog.write(1, String::tmp + "job interrupted by the last end of the daemon: " + line);
    if (file) std::fprintf(file.get(), "%s\n", line.c_str());
  }
}

}  // namespace

void writeConnectionLine(const Connection& connection) {
  String path = fileName("connects");
  MutexLock lock(connectsMutex);
  sys::File file = openForAppend(path);
  if (!file) return;
  std::fprintf(file.get(), "%s %-20s ", dateText(connection.startTime).c_str(), underscored(connection.userId).c_str());
  std::fprintf(file.get(), "%s %10lld\n",
               durationText(static_cast<long long>(std::time(nullptr) - connection.startTime)).c_str(),
               connection.bytesReceived);
}

void writeSessionLine(const Connection& connection, const MediumInfo& medium, const String& kind,
                      const String& result) {
  String path = fileName("sessions");
  String cdinfos = fileName("CDinfos");
  std::optional<String> address = config().eMailOnError();
  std::string mailText;
  {
    MutexLock lock(status().sessionsMutex());
    std::string resultText = underscored(result);
    sys::File file = openForAppend(path);
    if (!file) return;
    time_t now = std::time(nullptr);
    std::string nowText = dateText(now);
    long long kb = writtenKBytes(medium);
    std::fprintf(file.get(), "%s %-20s ", nowText.c_str(), underscored(connection.userId).c_str());
    // A copy has no session and a job that failed before any step has no
    // step start: their durations are 0, not the time since the epoch.
    long long waited = connection.sessionStartTime ? connection.burnStartTime - connection.sessionStartTime : 0;
    long long took = medium.stepStart ? now - medium.stepStart : 0;
    std::fprintf(file.get(), "%s ", durationText(waited).c_str());
    std::fprintf(file.get(), "%s ", durationText(took).c_str());
    // The job's number last: readers of the older lines take the fields
    // before it as they did.
    long long jobId = jobs().currentOf(connection.connectionNo);
    std::string job = jobId > 0 ? " " + std::to_string(jobId) : std::string();
    std::fprintf(file.get(), "%s",
                 (std::to_string(kb * 1024) + " " + kind.str() + " " + resultText + job + "\n").c_str());
    file.reset();

    if (!result.equalsIgnoreCase("OK") && address && !address->isEmpty())
      mailText = dateText(connection.startTime) + " " + connection.userId.str() + " " + kind.str() + " " +
                 result.str() + "\n";

    status().addSessionLocked(String(nowText.substr(0, 8)), String(nowText.substr(8)),
                              connection.clientHost + "@" + connection.peerName, kb, result, jobId, kind.str());

    MutexLock infoLock(cdinfosMutex);
    if (sys::File info = openForAppend(cdinfos)) {
      char fields[160];
      std::snprintf(fields, sizeof fields, "%-4d %4d %4d %14s %2s %6lld %6lld %6lld %2d", medium.manufacturerIndex, -1,
                    -1, "unknown", medium.erasable ? "RW" : "R", medium.blocksTotal, medium.blocksCurrent,
                    medium.blocksRemaining, medium.writeSpeed);
      std::fprintf(info.get(), "%s %s\n", fields, resultText.c_str());
    }
  }
  // Outside the lock: a slow mail program must not hold up other jobs.
  if (!mailText.empty()) mailAdministrator(*address, mailText);
}

void load() {
  String path = fileName("sessions");
  recordInterruptedJobs(path);
  if (sys::File file = sys::openStream(path.str(), "re")) {
    LineBuffer buffer;
    ssize_t length;
    while ((length = ::getline(&buffer.data, &buffer.capacity, file.get())) >= 0) {
      std::string_view line(buffer.data, static_cast<size_t>(length));
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      std::string_view rest;
      std::vector<std::string_view> fields = splitFields(line, 7, rest);
      long long bytes = 0;
      if (fields.size() < 6 || !parseBytes(fields[5], bytes)) continue;
      long long jobId = takeJobId(rest);
      jobs().noteUsedId(jobId);
      std::string result(rest);
      for (char& c : result)
        if (c == '_') c = ' ';
      std::string kind = fields.size() > 6 ? std::string(fields[6].substr(0, 8)) : std::string();
      status().addSession(cut(fields[0]), cut(fields[1]), cut(fields[2]), bytes / 1024, String(result), jobId, kind);
    }
  }
  status().startCounting();
}

}  // namespace statistics
