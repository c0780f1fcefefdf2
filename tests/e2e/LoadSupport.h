// Shared pieces of the tests and the benchmark that load the daemon with
// hostile peers: what a process holds (threads, descriptors, from /proc),
// peers that trickle bytes, and waiting for a condition.
#pragma once

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "Harness.h"
#include "common/Directory.h"

namespace loadtest {

// The "Threads:" figure of /proc/PID/status; -1 when it cannot be read.
inline int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The entries of /proc/PID/fd; -1 when it cannot be read.
inline int descriptorsOf(pid_t pid) {
  std::optional<std::vector<std::string>> names = sys::directoryEntries("/proc/" + std::to_string(pid) + "/fd");
  if (!names) return -1;
  int n = 0;
  for (const std::string& name : *names)
    if (name[0] != '.') ++n;
  return n;
}

// Polls condition every 50 ms until it holds; false after timeoutMs.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Peers that each sent a start and then go on sending one byte at a time
// whenever trickle() is called, for as long as the daemon reads.
class Tricklers {
 public:
  Tricklers(int port, int count, const std::string& start) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<e2e::Connection>(port, e2e::Connection::Entry::kRaw);
      if (c->connected()) c->sendBytes(start);
      peers_.push_back(std::move(c));
    }
  }
  // One more byte to every peer still open; the number that took it.
  int trickle(char byte = 'x') {
    int open = 0;
    for (auto& p : peers_)
      if (p->connected() && p->sendBytes(std::string_view(&byte, 1))) ++open;
    return open;
  }
  // The peers whose connection the daemon has closed or reset (what it
  // sent before is skipped).
  int closedByServer() {
    int closed = 0;
    for (auto& p : peers_) {
      if (!p->connected()) {
        ++closed;
        continue;
      }
      char sink[4096];
      ssize_t n;
      while ((n = ::recv(p->fd(), sink, sizeof sink, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  }
  size_t size() const { return peers_.size(); }

 private:
  std::vector<std::unique_ptr<e2e::Connection>> peers_;
};

}  // namespace loadtest
