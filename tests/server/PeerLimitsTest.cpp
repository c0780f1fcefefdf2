#include "server/PeerLimits.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Clock = PeerLimits::Clock;
using std::chrono::milliseconds;

long long msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// One peer's attempts one after the other, each failing as soon as its
// turn comes: the waits before each attempt.
std::vector<long long> waitsOfFailingAttempts(PeerLimits& limits, const std::string& peer, int attempts,
                                              Clock::time_point& now) {
  std::vector<long long> waits;
  for (int i = 0; i < attempts; ++i) {
    Clock::time_point turn = limits.loginTurn(peer, now).value();
    waits.push_back(msBetween(now, turn));
    now = turn;
    limits.loginFailed(peer, now);
  }
  return waits;
}

TEST(PeerLimits, WaitsDoubleAfterTheFreeFailuresUpToTheLimit) {
  PeerLimits limits;
  Clock::time_point now = Clock::now();
  std::vector<long long> expected = {0, 0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  EXPECT_EQ(waitsOfFailingAttempts(limits, "10.0.0.1", static_cast<int>(expected.size()), now), expected);
  // Many more failures keep the wait at its limit.
  std::vector<long long> later = waitsOfFailingAttempts(limits, "10.0.0.1", 40, now);
  EXPECT_EQ(later.back(), 30000);
  // A success neither adds nor forgives.
  EXPECT_EQ(msBetween(now, limits.loginTurn("10.0.0.1", now).value()), 30000);
  // A second attempt meanwhile would wait longer than the limit: refused.
  EXPECT_FALSE(limits.loginTurn("10.0.0.1", now + std::chrono::seconds(1)).has_value());
  EXPECT_TRUE(limits.loginTurn("10.0.0.1", now + std::chrono::seconds(30)).has_value());
}

TEST(PeerLimits, AttemptsOfOnePeerQueueAndOtherPeersDoNotWait) {
  PeerLimits limits;
  Clock::time_point now = Clock::now();
  waitsOfFailingAttempts(limits, "10.0.0.1", 6, now);  // the next wait is one second
  // Three connections of that peer at the same moment go one by one.
  std::vector<long long> turns;
  for (int i = 0; i < 3; ++i) turns.push_back(msBetween(now, limits.loginTurn("10.0.0.1", now).value()));
  EXPECT_EQ(turns, (std::vector<long long>{1000, 2000, 3000}));
  EXPECT_EQ(msBetween(now, limits.loginTurn("10.0.0.2", now).value()), 0);
}

TEST(PeerLimits, FailuresAreForgottenAfterAQuietSpell) {
  PeerLimits limits;
  Clock::time_point now = Clock::now();
  waitsOfFailingAttempts(limits, "10.0.0.1", 8, now);
  EXPECT_GT(msBetween(now, limits.loginTurn("10.0.0.1", now).value()), 0);
  now += PeerLimits::kFailureMemory + std::chrono::seconds(10);
  EXPECT_EQ(msBetween(now, limits.loginTurn("10.0.0.1", now).value()), 0);
}

TEST(PeerLimits, AccountsAreRationedPerPeerAndWindow) {
  PeerLimits limits;
  Clock::time_point now = Clock::now();
  for (int i = 0; i < PeerLimits::kAccountsPerWindow; ++i) EXPECT_TRUE(limits.takeAccount("10.0.0.1", now)) << i;
  EXPECT_FALSE(limits.takeAccount("10.0.0.1", now));
  EXPECT_TRUE(limits.takeAccount("10.0.0.2", now));
  // One given back (not created after all) may be taken again.
  limits.returnAccount("10.0.0.1");
  EXPECT_TRUE(limits.takeAccount("10.0.0.1", now));
  EXPECT_FALSE(limits.takeAccount("10.0.0.1", now + std::chrono::minutes(59)));
  EXPECT_TRUE(limits.takeAccount("10.0.0.1", now + PeerLimits::kAccountWindow));
  limits.returnAccount("10.9.9.9");  // unknown: nothing happens
}

TEST(PeerLimits, TheTableStaysBoundedAndKeepsPeersThatOwe) {
  PeerLimits limits(3);
  Clock::time_point now = Clock::now();
  waitsOfFailingAttempts(limits, "owes", 6, now);
  ASSERT_TRUE(limits.takeAccount("made accounts", now));
  for (int i = 0; i < 50; ++i) {
    limits.loginTurn("passer-by " + std::to_string(i), now);
    EXPECT_LE(limits.size(), 3u);
  }
  EXPECT_EQ(msBetween(now, limits.loginTurn("owes", now).value()), 1000);
  for (int i = 1; i < PeerLimits::kAccountsPerWindow; ++i) EXPECT_TRUE(limits.takeAccount("made accounts", now));
  EXPECT_FALSE(limits.takeAccount("made accounts", now));
  // When everybody owes, the one heard from longest ago makes room.
  PeerLimits full(2);
  ASSERT_TRUE(full.takeAccount("first", now));
  ASSERT_TRUE(full.takeAccount("second", now + milliseconds(1)));
  ASSERT_TRUE(full.takeAccount("third", now + milliseconds(2)));
  EXPECT_EQ(full.size(), 2u);
  // "first" was forgotten: its whole ration is there again.
  for (int i = 0; i < PeerLimits::kAccountsPerWindow; ++i) EXPECT_TRUE(full.takeAccount("first", now)) << i;
}

}  // namespace
