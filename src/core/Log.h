// The daemon log: one file "log" in the log directory, one global object.
// Every line carries the time, the writing thread and a level; repeated
// identical messages collapse into a "repeated N times" note; the file is
// renamed by date at the first line after midnight; with the support form
// on, a record of the start-up and the recent lines is kept in memory.
// Writes never throw and may come from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/File.h"
#include "core/Mutex.h"
#include "core/String.h"

class Log {
 public:
  Log();
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void write(int level, const String& message);
  void write(int level, const char* text) { write(level, String(text)); }
  void printf3(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void printf4(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Written only when the channel is enabled (level above 8, or the name
  // occurs in the debug setting); the line is name + " " + text.
  void channel(const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void channel(const char* name, const String& message);
  bool channelEnabled(const char* name) const;
  // Writes at level 1 and marks the support record so the context stays.
  void error(const String& message);
  // The whole support record; the record is cut back to its head.
  String takeSupportRecord();

  // Opens the file "log" in the directory (or standard output).
  void open(bool toStdout);
  // Reopens the file (after SIGHUP), also one that could not be opened
  // before; nothing when it is standard output.
  void reopen();
  bool isOpen() const;
  // Descriptor of the open file for the fault-signal path, or -1.
  int fileDescriptor() const { return fd_.load(); }

  // Settings pushed by the configuration whenever its cached values change.
  void configure(int level, bool supportForm, const std::string& debugChannels);
  void setDirectory(const std::string& logDir);
  std::string directory() const;
  int level() const { return level_.load(); }
  bool supportForm() const { return supportForm_.load(); }

  // The job the calling thread works for: while it is set (not 0), the
  // thread's lines carry "J" + the job's number after their level. The
  // holder sets it for its scope and puts the previous one back.
  class JobTag {
   public:
    explicit JobTag(long long job);
    ~JobTag();
    JobTag(const JobTag&) = delete;
    JobTag& operator=(const JobTag&) = delete;

   private:
    long long previous_;
  };

  // For tests: pretend the clock says this (0: the real clock).
  void setClockForTest(long long secondsSinceEpoch) { fakeNow_ = secondsSinceEpoch; }

 private:
  void writeLocked(int level, const std::string& text) REQUIRES(mutex_);
  void rotate(long long now) REQUIRES(mutex_);
  std::string fileName() const REQUIRES(mutex_);
  void openFileLocked() REQUIRES(mutex_);
  // Says on standard error, once until a write succeeds again, that the
  // file cannot be written.
  void reportTrouble(const std::string& name) REQUIRES(mutex_);
  void keepSupportLine(const std::string& line, bool closesHead) REQUIRES(mutex_);
  long long now() const;

  mutable Mutex mutex_;
  int repeatCount_ GUARDED_BY(mutex_) = 0;
  std::string previous_ GUARDED_BY(mutex_);
  bool hasPrevious_ GUARDED_BY(mutex_) = false;
  int lastHour_ GUARDED_BY(mutex_) = 0;
  sys::File owned_ GUARDED_BY(mutex_);            // the log file; empty while the log goes to standard output
  std::FILE* file_ GUARDED_BY(mutex_) = nullptr;  // owned_ or stdout
  bool toStdout_ GUARDED_BY(mutex_) = false;
  bool openFailed_ GUARDED_BY(mutex_) = false;
  bool troubleReported_ GUARDED_BY(mutex_) = false;
  std::string support_ GUARDED_BY(mutex_);
  size_t headEnd_ GUARDED_BY(mutex_) = 0;
  size_t cutStart_ GUARDED_BY(mutex_) = 0;
  size_t cutEnd_ GUARDED_BY(mutex_) = 0;
  int lineCount_ GUARDED_BY(mutex_) = 0;
  std::string directory_ GUARDED_BY(mutex_);
  std::string debug_ GUARDED_BY(mutex_);
  std::atomic<int> level_{0};
  std::atomic<bool> anyChannel_{false};  // debug_ names a channel: only then is it looked at
  std::atomic<bool> supportForm_{true};
  std::atomic<int> fd_{-1};
  std::atomic<pid_t> owner_{-1};
  std::atomic<long long> fakeNow_{0};
  int constructed_ = 0;
};

extern Log theLog;
