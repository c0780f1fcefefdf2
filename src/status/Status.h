// The status page's HTML fragments (writers, connections, session history,
// statistics, spool store), the session history with its counters, and
// the About page. Fragments carry words to translate in <i18n> tags and
// colours as translatable names; the web server translates them.
//
// Threads: web request threads render while job threads add sessions. The
// history ring is guarded by the "sessions" mutex (sessionsMutex), which
// the statistics writer also holds while it appends to the sessions file,
// so that rows arrive in file order; the counters are atomics.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "core/String.h"

// One finished job copy of the history.
struct HistoryEntry {
  int number = 0;    // the "No" column: sessions added since start-up
  std::string date;  // as the statistics file has it: YYYYMMDD
  std::string time;  // HH:MM:SS
  std::string user;
  long long sizeKB = 0;
  std::string result;   // "OK" or the failure
  long long jobId = 0;  // 0: written before jobs had numbers
  std::string kind;     // the statistics' kind ("S", "AD", "C", ...); empty when not known
};

class Status {
 public:
  static constexpr int kHistorySize = 100;

  Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Adds one history row (the oldest goes when 100 are kept) and counts
  // the session; a result containing "OK" counts as a success. The user
  // shows as "anonymous" while showUsers is off. Takes the sessions mutex;
  // addSessionLocked is for callers that already hold it.
  void addSession(const String& date, const String& time, const String& user, long long sizeKB, const String& result,
                  long long jobId = 0, const std::string& kind = "");
  void addSessionLocked(const String& date, const String& time, const String& user, long long sizeKB,
                        const String& result, long long jobId = 0, const std::string& kind = "")
      REQUIRES(sessionsMutex_);
  Mutex& sessionsMutex() RETURN_CAPABILITY(sessionsMutex_) { return sessionsMutex_; }
  // After the statistics log was read: what it counted becomes "before
  // start", and counting since start begins at 0.
  void startCounting();
  // Forgets everything (tests).
  void clear();

  // The blocks of the status page. They read configuration items and throw
  // the accessors' errors when one is missing or of the wrong type.
  String writersBlock() const;
  String connectionsBlock() const;
  String sessionsBlock() const;
  String statisticsBlock() const;
  String storeBlock() const;
  String cdromsBlock() const { return String(); }
  // What waits (rank, job, user, since, what for), the uploads held back
  // while a writer burns, and the last medium seen in each drive; the
  // caption of the drive table ("Drives" when it lists a reading drive).
  String queueBlock() const;
  String heldBlock() const;
  String mediaBlock() const;
  String drivesTitle() const;
  // A complete page naming the tools in use and their versions.
  String aboutPage() const;

  int sessionNumber() const { return sessionNumber_.load(); }
  int sessionsBeforeStart() const { return sessionsBefore_.load(); }
  int sessionsSinceStart() const { return sessionsSince_.load(); }
  long long mbBeforeStart() const { return mbBefore_.load(); }
  long long mbSinceStart() const { return mbSince_.load(); }
  int historyCount() const;
  // Up to limit entries, newest first.
  std::vector<HistoryEntry> history(int limit) const;
  // The entry of a job (its last copy), when the history holds it.
  std::optional<HistoryEntry> historyOfJob(long long jobId) const;

  // cell(x): a table cell in the page's cell colour.
  static std::string cell(std::string_view content);
  static std::string cellWithSpan(int columns);

 private:
  mutable Mutex sessionsMutex_;  // the "sessions" mutex
  std::array<HistoryEntry, kHistorySize> rows_ GUARDED_BY(sessionsMutex_);
  int count_ GUARDED_BY(sessionsMutex_) = 0;
  int start_ GUARDED_BY(sessionsMutex_) = 0;
  std::atomic<int> sessionNumber_{0};
  std::atomic<int> sessionsBefore_{0};
  std::atomic<int> sessionsSince_{0};
  std::atomic<long long> mbBefore_{0};
  std::atomic<long long> mbSince_{0};
};

// The process-wide status object, made at its first use.
Status& status();
