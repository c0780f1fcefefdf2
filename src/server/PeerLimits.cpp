/*
 * Keeps one record per peer with its recent failures, its next free login turn and its account
 * creations. Every operation takes the table's lock, and those that judge or charge a peer go
 * through one lookup that makes room, stamps the visit and drops what has expired. Login turns are
 * only computed and booked here; the caller does the waiting.
 */
#include "server/PeerLimits.h"

#include <algorithm>

namespace {
constexpr int kMaxCountedFailures = 1000;
}  // namespace

std::chrono::milliseconds PeerLimits::delayAfter(int failures) {
  if (failures < kFreeFailures) return std::chrono::milliseconds(0);
  int doublings = failures - kFreeFailures;
  // With 4 free failures, the 5th attempt waits 250 ms and failures 5 and 10 give 500 ms and 16 s;
  // 11 would give 32 s and is capped at 30 s. Returning early from 20 doublings on keeps the shift
  // from overflowing, since the count may reach 1000.
  if (doublings >= 20) return kMaxDelay;
  return std::min(std::chrono::milliseconds(kFirstDelay.count() << doublings), kMaxDelay);
}

void PeerLimits::age(Peer& p, Clock::time_point now) {
  if (p.failures > 0 && now - p.lastFailure > kFailureMemory) p.failures = 0;
  while (!p.accounts.empty() && now - p.accounts.front() >= kAccountWindow) p.accounts.pop_front();
}

bool PeerLimits::idle(const Peer& p, Clock::time_point now) {
  // A turn still in the future keeps the record: erasing it would let the peer jump its own queue.
  return p.failures == 0 && p.accounts.empty() && p.nextTurn <= now;
}

PeerLimits::Peer& PeerLimits::record(const std::string& peer, Clock::time_point now) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    if (peers_.size() >= capacity_) {
      // Peers that owe nothing go first; then the one heard from longest ago.
      for (auto it = peers_.begin(); it != peers_.end();) {
        age(it->second, now);
        it = idle(it->second, now) ? peers_.erase(it) : std::next(it);
      }
      // The sweep may have emptied the table, and erasing the end iterator is undefined. With
      // capacity 0 the table therefore still holds one peer.
      if (peers_.size() >= capacity_ && !peers_.empty()) {
        auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
          return a.second.lastSeen < b.second.lastSeen;
        });
        peers_.erase(oldest);
      }
    }
    found = peers_.emplace(peer, Peer{}).first;
  }
  Peer& p = found->second;
  p.lastSeen = now;
  age(p, now);
  return p;
}

std::optional<PeerLimits::Clock::time_point> PeerLimits::loginTurn(const std::string& peer, Clock::time_point now) {
  MutexLock lock(mutex_);
  Peer& p = record(peer, now);
  // Two attempts at the same moment after 4 failures get turns 250 ms and 500 ms later, because
  // the second starts from the first one's turn.
  Clock::time_point turn = std::max(now, p.nextTurn) + delayAfter(p.failures);
  if (turn - now > kMaxDelay) return std::nullopt;
  p.nextTurn = turn;
  return turn;
}

void PeerLimits::loginFailed(const std::string& peer, Clock::time_point now) {
  MutexLock lock(mutex_);
  Peer& p = record(peer, now);
  p.failures = std::min(p.failures + 1, kMaxCountedFailures);
  p.lastFailure = now;
}

bool PeerLimits::takeAccount(const std::string& peer, Clock::time_point now) {
  MutexLock lock(mutex_);
  Peer& p = record(peer, now);
  // A refused request is not recorded, so asking again does not lengthen the wait for the oldest
  // creation to expire.
  if (static_cast<int>(p.accounts.size()) >= kAccountsPerWindow) return false;
  p.accounts.push_back(now);
  return true;
}

void PeerLimits::returnAccount(const std::string& peer) {
  MutexLock lock(mutex_);
  auto found = peers_.find(peer);
  if (found != peers_.end() && !found->second.accounts.empty()) found->second.accounts.pop_back();
}

size_t PeerLimits::size() const {
  MutexLock lock(mutex_);
  return peers_.size();
}

PeerLimits& peerLimits() {
  static PeerLimits table;
  return table;
}
