// The web API's visits by token. Tokens are 128 random bits, held in
// memory only (a restart forgets them all), compared in constant time and
// never logged. A visit ends after idleSeconds() without a request; its
// connection then ends as a network client's does (an anonymous session
// goes with it).
//
// Links whose connection runs a job are kept here, apart from any visit,
// until the job has ended: a visit may end while its job goes on.
//
// Threads: any. A reaper thread, started with the first visit, ends idle
// visits and finished links once a second.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "web/ProtocolLink.h"
#include "web/Visit.h"

class VisitTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Thirty minutes, or the protocol's idleTimeout when that is shorter (a
  // visit's connection must not end before the visit does).
  static int idleSeconds();
  static constexpr int kDefaultIdleSeconds = 30 * 60;
  // More visits than this are refused (each holds a connection anyway).
  static constexpr size_t kMaxVisits = 1000;

  // Adds the visit; its token (32 hexadecimal digits), or empty when the
  // table is full or no random bytes could be had.
  std::string add(std::shared_ptr<Visit> visit);
  // The visit of token, its idle time started anew; null when unknown or
  // expired.
  std::shared_ptr<Visit> find(const std::string& token);
  void remove(const std::string& token);
  // Keeps a link that runs a job (ProtocolLink::detach) until the job has
  // ended, then ends it.
  void keepUntilJobEnds(std::unique_ptr<ProtocolLink> link);
  // Ends the visits idle since before now - idleSeconds() and the links
  // whose jobs have ended.
  void sweep(Clock::time_point now);
  size_t size() const;

 private:
  struct Entry {
    std::string token;
    std::shared_ptr<Visit> visit;
    Clock::time_point lastUse;
  };
  void startReaper();

  mutable Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<ProtocolLink>> finishing_ GUARDED_BY(mutex_);
  std::once_flag reaper_;
};

VisitTable& visits();
