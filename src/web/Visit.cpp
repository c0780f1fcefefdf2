/*
 * Gives each visit a key unique within the process, passes it on with account and peer as the
 * identity for protocol links, and counts running uploads per session under a lock.
 */
#include "web/Visit.h"

namespace {

std::atomic<int> visitSerial{0};

}  // namespace

Visit::Visit(std::string account, std::string anonymousId, std::string peer)
    : account_(std::move(account)),
      anonymousId_(std::move(anonymousId)),
      peer_(std::move(peer)),
      key_("web-visit-" + std::to_string(++visitSerial)) {}

ProtocolLink::Identity Visit::identity() const {
  ProtocolLink::Identity who;
  who.peer = peer_;
  who.account = account_;
  who.anonymous = anonymousId_;
  who.visit = key_;
  return who;
}

bool Visit::uploading(const std::string& session) const {
  MutexLock lock(uploadingMutex_);
  return uploading_.count(session) > 0;
}

void Visit::beginUpload(const std::string& session) {
  MutexLock lock(uploadingMutex_);
  ++uploading_[session];
}

void Visit::endUpload(const std::string& session) {
  MutexLock lock(uploadingMutex_);
  // With two uploads begun, the first end leaves 1 and the session still counts as uploading.
  // Erasing at zero lets uploading test for presence alone.
  if (--uploading_[session] <= 0) uploading_.erase(session);
}
