/*
 * Holds the visits of the web API under random tokens and drops them when they stay unused. add
 * files a visit under a new token, find looks it up and renews its idle time, and a background
 * thread calls sweep once a second to take out idle visits and links whose jobs have ended. Both
 * lists share one mutex; what is taken out of them is destroyed after that mutex is free.
 */
#include "web/VisitTable.h"

#include <algorithm>
#include <sys/random.h>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "core/Thread.h"
#include "queues/JobRegistry.h"

namespace {

// Asks again until all 16 bytes are there, as getrandom may give fewer than asked; an error or
// zero yields an empty token, which add passes on as its failure. Each byte becomes two digits,
// high half first: 0x3f gives "3f".
std::string randomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = sys::retry([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Compares all of both texts whatever they hold: the time a wrong token
// takes tells nothing of the right ones.
bool sameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class Reaper : public Thread {
 public:
  void run() override {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      try {
        visits().sweep(VisitTable::Clock::now());
      } catch (const Exception& e) {
        theLog.write(1, String::tmp + "api visits: " + e.message);
      }
    }
  }
};

// A job the registry does not find counts as ended, so its link is not kept for good.
bool jobEnded(long long id) {
  std::optional<JobRecord> job = jobs().find(id);
  return !job || job->endedAt != 0;
}

}  // namespace

// Only a positive idleTimeout shortens the limit: 600 gives 600 seconds, 7200 leaves 1800, and
// zero or a setting that cannot be read leaves the default.
int VisitTable::idleSeconds() {
  int limit = kDefaultIdleSeconds;
  try {
    int idle = config().getActiveInt(key::idleTimeout);
    if (idle > 0) limit = std::min(limit, idle);
  } catch (const Exception&) {
  }
  return limit;
}

std::string VisitTable::add(std::shared_ptr<Visit> visit) {
  std::string token = randomToken();
  if (token.empty()) {
    theLog.write(1, "api: no random bytes for a token");
    return {};
  }
  {
    MutexLock lock(mutex_);
    if (entries_.size() >= kMaxVisits) return {};
    entries_.push_back({token, std::move(visit), Clock::now()});
  }
  startReaper();
  return token;
}

// An expired entry is not returned, even if the reaper has yet to take it out.
std::shared_ptr<Visit> VisitTable::find(const std::string& token) {
  MutexLock lock(mutex_);
  std::shared_ptr<Visit> found;
  Clock::time_point now = Clock::now();
  for (Entry& e : entries_) {
    // Every entry is compared: the time taken depends on no token.
    if (sameToken(e.token, token) && now - e.lastUse < std::chrono::seconds(idleSeconds())) {
      e.lastUse = now;
      found = e.visit;
    }
  }
  return found;
}

void VisitTable::remove(const std::string& token) {
  // Declared before the lock, so the visit it takes over is released after the mutex is.
  std::shared_ptr<Visit> gone;
  MutexLock lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return sameToken(e.token, token); });
  if (it == entries_.end()) return;
  gone = std::move(it->visit);
  entries_.erase(it);
}

void VisitTable::keepUntilJobEnds(std::unique_ptr<ProtocolLink> link) {
  {
    MutexLock lock(mutex_);
    finishing_.push_back(std::move(link));
  }
  startReaper();
}

void VisitTable::sweep(Clock::time_point now) {
  // Ended outside the lock: ending a link may wait for its socket.
  std::vector<std::shared_ptr<Visit>> idle;
  std::vector<std::unique_ptr<ProtocolLink>> done;
  {
    MutexLock lock(mutex_);
    auto limit = std::chrono::seconds(idleSeconds());
    for (auto it = entries_.begin(); it != entries_.end();) {
      // A busy visit counts as used right now, so its idle time is zero and it stays.
      if (it->visit->busy()) it->lastUse = now;
      if (now - it->lastUse >= limit) {
        idle.push_back(std::move(it->visit));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = finishing_.begin(); it != finishing_.end();) {
      if (jobEnded((*it)->detachedJob())) {
        done.push_back(std::move(*it));
        it = finishing_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& v : idle)
    theLog.write(3, String::tmp + "api: " + v->key().c_str() + " of " + v->user().c_str() + " ended (idle)");
}

size_t VisitTable::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void VisitTable::startReaper() {
  std::call_once(reaper_, [] {
    if (Thread::start(std::make_unique<Reaper>()) != 0) theLog.write(1, "api: cannot start the visits' reaper");
  });
}

VisitTable& visits() {
  static VisitTable table;
  return table;
}
