// What one peer address may cost the server: wrong passwords make its
// next login attempts wait longer and longer, and it may create only a few
// accounts an hour. One small table for all connections, bounded in size:
// when it is full, the peer heard from longest ago is forgotten first.
//
// Waiting happens in the caller, never under the table's lock, so a peer
// that is made to wait slows nobody else. Times are passed in, so that the
// rules can be tried without a clock.
//
// Threads: any thread may call any operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/Mutex.h"

class PeerLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // Failures that cost nothing (typing errors); each one after them
  // doubles the wait, from kFirstDelay up to kMaxDelay.
  static constexpr int kFreeFailures = 4;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};
  // A peer's failures are forgotten this long after its last one.
  static constexpr std::chrono::minutes kFailureMemory{15};
  // Accounts one peer may create within kAccountWindow.
  static constexpr int kAccountsPerWindow = 5;
  static constexpr std::chrono::minutes kAccountWindow{60};
  static constexpr size_t kDefaultCapacity = 4096;

  explicit PeerLimits(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  PeerLimits(const PeerLimits&) = delete;
  PeerLimits& operator=(const PeerLimits&) = delete;

  // The moment at which a login attempt of peer made at now may be
  // checked. The moment is taken: attempts of one peer on several
  // connections queue one behind the other. Nothing (and nothing taken)
  // when the queue reaches further than kMaxDelay: the attempt is to be
  // refused unchecked, so that no connection waits longer.
  std::optional<Clock::time_point> loginTurn(const std::string& peer, Clock::time_point now);
  void loginFailed(const std::string& peer, Clock::time_point now);

  // Takes one of the peer's new accounts; false when it has used them up.
  bool takeAccount(const std::string& peer, Clock::time_point now);
  // Gives back the account taken last (it was not created after all).
  void returnAccount(const std::string& peer);

  size_t size() const;

 private:
  struct Peer {
    int failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point nextTurn{};
    std::deque<Clock::time_point> accounts;  // creation times within the window
    Clock::time_point lastSeen{};
  };
  // The peer's record, made room for and brought up to date.
  Peer& record(const std::string& peer, Clock::time_point now) REQUIRES(mutex_);
  static void age(Peer& p, Clock::time_point now);
  static bool idle(const Peer& p, Clock::time_point now);
  static std::chrono::milliseconds delayAfter(int failures);

  size_t capacity_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Peer> peers_ GUARDED_BY(mutex_);
};

// The daemon's table.
PeerLimits& peerLimits();
