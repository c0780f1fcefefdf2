/*
 * Filters messages by level and sends them to the log file and to a support record in memory. The
 * printf, channel and error calls go through write(), which tests the message without the lock,
 * then takes mutex_ and lets writeLocked() fold repeats, rotate by date, print and keep the line.
 * Settings tested without the lock are atomic. open() has to come first, since write() drops
 * messages while file_ is null.
 */
#include "core/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Files.h"
#include "core/Sys.h"

Log theLog;

namespace {
// The job of the calling thread's lines (Log::JobTag).
thread_local long long threadJob = 0;
}  // namespace

// Tags nest: an inner one puts the outer job back when its scope ends, so they must be destroyed
// in reverse order on the thread that made them.
Log::JobTag::JobTag(long long job) : previous_(threadJob) { threadJob = job; }
Log::JobTag::~JobTag() { threadJob = previous_; }

namespace {
constexpr int kConstructed = 2411;

std::string vformat(const char* fmt, va_list ap) {
  char buf[1024];
  // Longer text is cut to 1023 bytes.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}
}  // namespace

Log::Log() : constructed_(kConstructed) { support_.reserve(8192); }

Log::~Log() {
  constructed_ = 0;
  file_ = nullptr;
  owned_.reset();
}

long long Log::now() const {
  long long fake = fakeNow_.load();
  return fake ? fake : static_cast<long long>(std::time(nullptr));
}

void Log::configure(int level, bool supportForm, const std::string& debugChannels) {
  MutexLock lock(mutex_);
  level_ = level;
  supportForm_ = supportForm;
  debug_ = debugChannels;
  // Lets channelEnabled() answer without the lock while no channel is named.
  anyChannel_ = !debugChannels.empty();
}

void Log::setDirectory(const std::string& logDir) {
  MutexLock lock(mutex_);
  directory_ = withoutTrailingSlash(logDir);
}

std::string Log::directory() const {
  MutexLock lock(mutex_);
  return directory_;
}

std::string Log::fileName() const { return directory_ + "/log"; }

bool Log::channelEnabled(const char* name) const {
  if (level_.load() > 8) return true;
  // Every connection's thread asks; most servers name no channel.
  if (!anyChannel_.load()) return false;
  MutexLock lock(mutex_);
  // This is a plain substring search: channel "net" is also on when the setting contains "netio".
  return !debug_.empty() && debug_.find(name) != std::string::npos;
}

void Log::write(int level, const String& message) {
  // A global object is zeroed before its constructor runs, so a message from another global's
  // earlier constructor is turned away here.
  if (constructed_ != kConstructed) return;
  // The support record takes levels up to 5 even when the file does not; writeLocked() tests the
  // level again for the file.
  bool wanted = (supportForm_.load() && level <= 5) || level <= level_.load();
  if (!wanted) return;
  pid_t self = sys::threadId();
  // owner_ can equal this thread's id only while the thread is inside writeLocked(); going on
  // would lock mutex_ a second time.
  if (owner_.load() == self) return;  // a write from inside a write
  std::string text;
  text.reserve(static_cast<size_t>(message.length()) + 8);
  for (char c : message.view()) {
    if (c == '\n')
      text += "<br>";
    else
      text += c;
  }
  text += '\n';
  MutexLock lock(mutex_);
  if (!file_) return;
  owner_ = self;
  writeLocked(level, text);
  owner_ = -1;
}

void Log::writeLocked(int level, const std::string& text) {
  // The text is compared without its prefix, so the same message from another thread or at another
  // level also counts as a repeat.
  if (hasPrevious_ && text == previous_) {
    ++repeatCount_;
    std::fflush(file_);
    return;
  }
  if (repeatCount_ > 0) {
    std::fprintf(file_, "repeated %d times\n", repeatCount_);
    repeatCount_ = 0;
  }
  long long t = now();
  time_t yesterday = static_cast<time_t>(t - 86400);
  tm y{};
  localtime_r(&yesterday, &y);
  // An hour smaller than the last one is taken as a new day: 0 after 23 rotates. This comes before
  // printing, so the current line lands in the new file.
  if (level_.load() > 1 && y.tm_hour < lastHour_ && !toStdout_) rotate(t);
  lastHour_ = y.tm_hour;

  time_t nowT = static_cast<time_t>(t);
  tm n{};
  localtime_r(&nowT, &n);
  char prefix[96];
  if (threadJob > 0)
    std::snprintf(prefix, sizeof prefix, "%02d%02d%02d T%05d L%d J%lld ", n.tm_hour, n.tm_min, n.tm_sec,
                  static_cast<int>(owner_.load()), level, threadJob);
  else
    std::snprintf(prefix, sizeof prefix, "%02d%02d%02d T%05d L%d ", n.tm_hour, n.tm_min, n.tm_sec,
                  static_cast<int>(owner_.load()), level);
  std::string line = prefix + text;
  if (level <= level_.load() && file_) {
    if (std::fputs(line.c_str(), file_) == EOF || std::fflush(file_) != 0) {
      // Clears the stream's error state so that it does not stick to later lines.
      std::clearerr(file_);
      if (!toStdout_) reportTrouble(fileName());
    } else {
      troubleReported_ = false;
    }
  }
  if (supportForm_.load()) keepSupportLine(line, text.starts_with("waiting for request..."));
  previous_ = text;
  hasPrevious_ = true;
  if (file_) std::fflush(file_);
}

void Log::rotate(long long t) {
  if (!file_) return;
  time_t yesterday = static_cast<time_t>(t - 86400);
  tm y{};
  localtime_r(&yesterday, &y);
  char date[32];
  std::snprintf(date, sizeof date, "-%04d%02d%02d.txt", y.tm_year + 1900, y.tm_mon + 1, y.tm_mday);
  std::string current = fileName();
  std::string dated = current + date;
  std::fprintf(file_, "End of %s\n", dated.c_str());
  file_ = nullptr;
  owned_.reset();
  fd_ = -1;
  std::string target = dated;
  // A dated name already in use gets a letter appended: "a" first, then "b" and so on.
  if (pathExists(target)) {
    for (char c = 'a'; c <= 'z'; ++c) {
      target = dated + c;
      if (!pathExists(target)) break;
    }
  }
  (void)std::rename(current.c_str(), target.c_str());
  owned_ = sys::openStream(current, "ae");
  file_ = owned_.get();
  if (file_) fd_ = fileno(file_);
}

void Log::keepSupportLine(const std::string& line, bool closesHead) {
  // Cut marks may point past the end after takeSupportRecord.
  cutStart_ = std::min(cutStart_, support_.size());
  cutEnd_ = std::min(cutEnd_, support_.size());
  support_ += line;
  ++lineCount_;
  // The first 200 lines form the head, which is kept; closesHead can end it sooner.
  if (lineCount_ <= 200) {
    headEnd_ = cutStart_ = support_.size();
    if (closesHead) lineCount_ = 200;
  } else if (lineCount_ == 600) {
    cutEnd_ = support_.size();
  } else if (lineCount_ >= 1000) {
    if (cutEnd_ < cutStart_) cutEnd_ = cutStart_;
    support_.erase(cutStart_, cutEnd_ - cutStart_);
    support_.insert(cutStart_, "<-- cut -->\n");
    cutEnd_ = support_.size();
    lineCount_ = 600;
  }
}

void Log::printf3(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  write(3, String(text));
}

void Log::printf4(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  write(4, String(text));
}

void Log::channel(const char* name, const char* fmt, ...) {
  if (!channelEnabled(name)) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  // Using the current level as the line's own level gets it past the filter in write().
  write(level_.load(), String(std::string(name) + " " + text));
}

void Log::channel(const char* name, const String& message) {
  if (!channelEnabled(name)) return;
  write(level_.load(), String(std::string(name) + " " + message.str()));
}

void Log::error(const String& message) {
  // write() takes the mutex itself, so it has to finish before the lock below.
  write(1, message);
  MutexLock lock(mutex_);
  support_ += "--> error\n";
  // The next cut starts after this point, so the lines that led to the error survive it. With the
  // count back at 200, the following lines are counted as recent ones, not as head.
  cutStart_ = cutEnd_ = support_.size();
  if (lineCount_ > 200) lineCount_ = 200;
}

String Log::takeSupportRecord() {
  MutexLock lock(mutex_);
  String copy(support_);
  // The cut marks are left alone here; keepSupportLine() limits them to the new size.
  support_.resize(std::min(headEnd_, support_.size()));
  return copy;
}

void Log::open(bool toStdout) {
  MutexLock lock(mutex_);
  // owned_ holds just a file the log opened itself; stdout is never put there, so it is not closed
  // with it.
  owned_.reset();
  toStdout_ = toStdout;
  if (toStdout)
    file_ = stdout;
  else
    openFileLocked();
  fd_ = file_ ? fileno(file_) : -1;
}

void Log::reopen() {
  MutexLock lock(mutex_);
  // A log that could not be opened is tried again: the directory may have
  // been mended meanwhile.
  if ((!file_ && !openFailed_) || toStdout_) return;
  owned_.reset();
  openFileLocked();
  // Has to follow each change of file_, because fileDescriptor() reads fd_ without the lock.
  fd_ = file_ ? fileno(file_) : -1;
}

void Log::openFileLocked() {
  std::string name = fileName();
  owned_ = sys::openStream(name, "ae");
  file_ = owned_.get();
  // Remembered so that reopen() can tell a failed opening from a log that was never opened.
  openFailed_ = !file_;
  // The log cannot tell of itself: standard error (the terminal or the
  // service manager's journal) hears of it once.
  if (!file_) reportTrouble(name);
}

void Log::reportTrouble(const std::string& name) {
  if (troubleReported_) return;
  troubleReported_ = true;
  std::fprintf(stderr, "ARDserver: cannot write the log %s: %s (its lines are lost until it can)\n", name.c_str(),
               std::strerror(errno));
  std::fflush(stderr);
}

bool Log::isOpen() const {
  MutexLock lock(mutex_);
  return file_ != nullptr;
}
