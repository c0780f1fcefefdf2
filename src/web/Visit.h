// A visit of the web API: what a token stands for. An account logged in to
// (or an anonymous identity), the protocol connection that serves it, the
// session it has open there and the jobs it started.
//
// Threads: requests of the visit use its fields one at a time, under its
// mutex; uploading and busy are for any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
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
