#include "server/StopGate.h"

#include <atomic>
#include <map>
#include <mutex>
#include <sys/socket.h>

#include "core/Exception.h"
#include "core/StopRequest.h"

namespace {

struct Entry {
  int fd = -1;
  int jobs = 0;  // nested job commands (a blank inside nothing else: 0 or 1)
  bool cut = false;
};

std::mutex tableMutex;             // guards connections
std::map<int, Entry> connections;  // by connection number
std::atomic<bool> toolsWereStopped{false};

}  // namespace

void StopGate::opened(int connectionNo, int fd) {
  std::lock_guard lock(tableMutex);
  connections[connectionNo] = Entry{fd, 0, false};
}

void StopGate::closed(int connectionNo) {
  std::lock_guard lock(tableMutex);
  connections.erase(connectionNo);
}

StopGate::Job::Job(int connectionNo) : connectionNo_(connectionNo) {
  std::lock_guard lock(tableMutex);
  // Under the lock: a stop that has cut the idle connections sees this
  // one either cut or in its job, never in between.
  if (StopRequest::requested()) throw Exception(StopRequest::kMessage);
  ++connections[connectionNo].jobs;
}

StopGate::Job::~Job() {
  std::lock_guard lock(tableMutex);
  auto it = connections.find(connectionNo_);
  if (it != connections.end() && it->second.jobs > 0) --it->second.jobs;
}

int StopGate::cutIdle() {
  std::lock_guard lock(tableMutex);
  int cut = 0;
  for (auto& [number, entry] : connections) {
    if (entry.jobs > 0 || entry.cut || entry.fd < 0) continue;
    // Reads end once the buffered bytes are gone; replies still go out.
    ::shutdown(entry.fd, SHUT_RD);
    entry.cut = true;
    ++cut;
  }
  return cut;
}

int StopGate::open() {
  std::lock_guard lock(tableMutex);
  return static_cast<int>(connections.size());
}

int StopGate::inJobs() {
  std::lock_guard lock(tableMutex);
  int n = 0;
  for (const auto& [number, entry] : connections) n += entry.jobs > 0;
  return n;
}

void StopGate::markToolsStopped() { toolsWereStopped.store(true); }

bool StopGate::toolsStopped() { return toolsWereStopped.load(); }

std::string StopGate::replyText(int connectionNo, const std::string& message) {
  if (!StopRequest::requested()) return message;
  if (toolsWereStopped.load()) return StopRequest::kMessage;
  std::lock_guard lock(tableMutex);
  auto it = connections.find(connectionNo);
  return it != connections.end() && it->second.cut ? std::string(StopRequest::kMessage) : message;
}
