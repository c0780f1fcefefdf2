// The web API's visits. A visit is what a token stands for: an account
// logged in to (or an anonymous identity), the protocol connection that
// serves it, the session it has open there and the jobs it started. Tokens
// are 128 random bits, held in memory only (a restart forgets them all),
// compared in constant time and never logged. A visit ends after
// idleSeconds() without a request; its connection then ends as a network
// client's does (an anonymous session goes with it).
//
// Links whose connection runs a job are kept here, apart from any visit,
// until the job has ended: a visit may end while its job goes on.
//
// Threads: any thread; a visit's own fields are used under its mutex by
// one request at a time. A reaper thread, started with the first visit,
// ends idle visits and finished links once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "web/ProtocolLink.h"

class Visit {
 public:
  // account: the user logged in to; anonymousId: the protocol's user id of
  // an anonymous client (account empty).
  Visit(std::string account, std::string anonymousId, std::string peer);
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

  bool anonymous() const { return account_.empty(); }
  // The account, or the anonymous user id.
  const std::string& user() const { return anonymous() ? anonymousId_ : account_; }
  // Whose sessions the visit reaches, as the protocol names the owner.
  std::string owner() const { return anonymous() ? ":" + anonymousId_ : account_; }
  const std::string& peer() const { return peer_; }
  // Marks the visit's jobs (Server::visitKey); not secret, not claimable.
  const std::string& key() const { return key_; }
  ProtocolLink::Identity identity() const;

  // Uploads of the visit into session that have begun (or wait for the
  // visit) and not ended; read without the visit's mutex by a request
  // that would wait for it.
  bool uploading(const std::string& session) const;
  // Requests of the visit under way (waiting or served): a visit is not
  // idle while one lasts, however long an upload takes.
  void requestBegins() { ++requests_; }
  void requestEnds() { --requests_; }
  bool busy() const { return requests_.load() > 0; }
  void beginUpload(const std::string& session);
  void endUpload(const std::string& session);

  // One request of the visit at a time: a request holds it from its
  // start to its answer (WorkApi's Caller), which the analysis cannot
  // follow, so the three fields below name it in words only.
  Mutex mutex;
  std::unique_ptr<ProtocolLink> link;  // guarded by mutex; made when needed
  std::string openSession;             // guarded by mutex: the id open on link
  std::vector<long long> jobs;         // guarded by mutex: started by the visit, oldest first

 private:
  std::string account_;
  std::string anonymousId_;
  std::string peer_;
  std::string key_;
  std::atomic<int> requests_{0};
  mutable Mutex uploadingMutex_;
  std::map<std::string, int> uploading_ GUARDED_BY(uploadingMutex_);  // uploads by session
};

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
