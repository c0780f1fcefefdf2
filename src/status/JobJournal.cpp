/*
 * Keeps one small file for a job while it runs, so that a crash leaves a trace of it. The
 * constructor writes the line and keeps the path, the destructor unlinks that path, and
 * takeInterrupted turns the files still there at the next start into history lines. The field
 * order must match what statistics::load splits, since these lines end up in the same file.
 */
#include "status/JobJournal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Sys.h"

namespace {

std::atomic<bool> unwritableLogged{false};

std::string jobsDir(const std::string& logDir) { return withoutTrailingSlash(logDir) + "/jobs"; }

// A field of a line: blanks and control characters would split it.
std::string field(const String& text) {
  std::string out = text.str();
  for (char& c : out)
    if (static_cast<unsigned char>(c) <= ' ') c = '_';
  // An empty field would move the later ones up by one, and load takes the size from the sixth.
  return out.empty() ? "unknown" : out;
}

}  // namespace

std::string JobJournal::dateText(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string JobJournal::durationText(long long seconds) {
  // A negative span, as after a clock set back, counts as 0.
  time_t t = static_cast<time_t>(seconds < 0 ? 0 : seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

JobJournal::JobJournal(const String& user, const String& kind, long long bytes, time_t sessionStart, time_t requested) {
  std::string dir;
  try {
    dir = jobsDir(config().getActiveValue(key::logDir).str());
  } catch (const Exception&) {
    return;
  }
  ::mkdir(dir.c_str(), 0700);
  std::string pattern = dir + "/job-XXXXXX";
  // mkostemp puts the chosen name into pattern itself, so pattern is the real path from here on.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    // exchange returns the old value, so one job logs this and later ones stay silent.
    if (!unwritableLogged.exchange(true))
      theLog.write(1, String::tmp + "cannot record running jobs in " + dir + ": " + sys::errorText(errno) +
                          " (a job cut off by a crash will miss from the history)");
    return;
  }
  sys::Fd file(fd);
  char line[512];
  std::snprintf(line, sizeof line, "%s %-20s %s %s %lld %s\n", dateText(requested).c_str(), field(user).c_str(),
                durationText(sessionStart ? requested - sessionStart : 0).c_str(), durationText(0).c_str(), bytes,
                field(kind).c_str());
  if (!sys::writeAll(fd, line, std::strlen(line))) {
    ::unlink(pattern.c_str());
    return;
  }
  // Set only once the whole line is written; an empty path_ tells the destructor that there is
  // nothing to remove.
  path_ = pattern;
}

JobJournal::~JobJournal() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<std::string> JobJournal::takeInterrupted(const std::string& logDir) {
  std::string dir = jobsDir(logDir);
  std::vector<std::string> names;
  if (!listDirectory(dir, names)) return {};
  std::vector<std::string> lines;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    std::optional<std::string> text = readWholeFile(path);
    ::unlink(path.c_str());
    // The file has been unlinked by now, so an unreadable or cut record is dropped and not met
    // again.
    if (!text) continue;
    std::string line = text->substr(0, text->find('\n'));
    // A record cut by the crash itself is no line of the history.
    if (line.empty() || text->find('\n') == std::string::npos) continue;
    lines.push_back(line + " " + kResult);
  }
  // Oldest first: the lines begin with their date.
  std::sort(lines.begin(), lines.end());
  return lines;
}
