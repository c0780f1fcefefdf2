// The jobs that have begun and are not yet in the "sessions" file. Each
// copy of a job that will end with a "sessions" line (burnSession from the
// writer's reservation on, burnCopy) is written as one file below
// logDir/jobs while it runs, with the line it would leave: date of the
// request, user, the time waited, its size in bytes and kind. A daemon
// killed meanwhile leaves the file; the next start records each one in the
// history as "interrupted" (statistics::load) and removes it.
//
// Threads: a record belongs to the thread that made it; takeInterrupted
// runs at start-up, before any job.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "core/String.h"

class JobJournal {
 public:
  // Writes the record; a log directory that takes no file costs the job
  // nothing but this record (logged once).
  JobJournal(const String& user, const String& kind, long long bytes, time_t sessionStart, time_t requested);
  // Removes the record: the job's own line is written by then.
  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  // The "sessions" lines (without their line end) of the records left in
  // logDir by a daemon that ended without writing them, oldest first, each
  // with the result "interrupted"; the records are removed.
  static std::vector<std::string> takeInterrupted(const std::string& logDir);
  static constexpr const char* kResult = "interrupted";

  // "YYYYMMDD HH:MM:SS" in local time, and a duration as "HH:MM:SS", as the
  // statistics files write them.
  static std::string dateText(time_t t);
  static std::string durationText(long long seconds);

 private:
  std::string path_;
};
