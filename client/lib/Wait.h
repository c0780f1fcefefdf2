// Deadlines and waits on a descriptor, shared by the plain and the TLS
// connection code.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>

#include "Reply.h"
#include "common/Sys.h"

namespace ardclient {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
// A negative timeout waits for ever.
inline constexpr Millis kForever{-1};

using sys::retry;

inline std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

inline std::optional<Clock::time_point> deadlineAfter(Millis timeout) {
  if (timeout.count() < 0) return std::nullopt;
  return Clock::now() + timeout;
}

// Milliseconds left until the deadline, for poll (-1: for ever).
inline int remaining(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<Millis>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for the events until the deadline; false on time-out. A signal
// only shortens the wait to its remaining time.
inline bool waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, remaining(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw ConnectionError(systemError("poll"));
  }
}

}  // namespace ardclient
