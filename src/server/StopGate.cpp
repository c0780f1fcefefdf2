#include "server/StopGate.h"

#include <atomic>
#include <map>
#include <sys/socket.h>

#include "core/Exception.h"
#include "core/Mutex.h"
#include "core/StopRequest.h"

namespace {

struct Entry {
  int fd = -1;
  int jobs = 0;  // nested job commands (a blank inside nothing else: 0 or 1)
  bool cut = false;
};

struct Table {
  Mutex mutex;
  std::map<int, Entry> connections GUARDED_BY(mutex);  // by connection number
};

// Never destroyed: a detached connection thread may still close its
// connection while the process runs its exit-time destructors.
Table& table() {
  static Table* const t = new Table;
  return *t;
}

std::atomic<bool> toolsWereStopped{false};

}  // namespace

void StopGate::opened(int connectionNo, int fd) {
  Table& t = table();
  MutexLock lock(t.mutex);
  t.connections[connectionNo] = Entry{fd, 0, false};
}

void StopGate::closed(int connectionNo) {
  Table& t = table();
  MutexLock lock(t.mutex);
  t.connections.erase(connectionNo);
}

StopGate::Job::Job(int connectionNo) : connectionNo_(connectionNo) {
  Table& t = table();
  MutexLock lock(t.mutex);
  // Under the lock: a stop that has cut the idle connections sees this
  // one either cut or in its job, never in between.
  if (StopRequest::requested()) throw Exception(StopRequest::kMessage);
  ++t.connections[connectionNo].jobs;
}

StopGate::Job::~Job() {
  Table& t = table();
  MutexLock lock(t.mutex);
  auto it = t.connections.find(connectionNo_);
  if (it != t.connections.end() && it->second.jobs > 0) --it->second.jobs;
}

int StopGate::cutIdle() {
  Table& t = table();
  MutexLock lock(t.mutex);
  int cut = 0;
  for (auto& [number, entry] : t.connections) {
    if (entry.jobs > 0 || entry.cut || entry.fd < 0) continue;
    // Reads end once the buffered bytes are gone; replies still go out.
    ::shutdown(entry.fd, SHUT_RD);
    entry.cut = true;
    ++cut;
  }
  return cut;
}

int StopGate::open() {
  Table& t = table();
  MutexLock lock(t.mutex);
  return static_cast<int>(t.connections.size());
}

int StopGate::inJobs() {
  Table& t = table();
  MutexLock lock(t.mutex);
  int n = 0;
  for (const auto& [number, entry] : t.connections) n += entry.jobs > 0;
  return n;
}

void StopGate::markToolsStopped() { toolsWereStopped.store(true); }

bool StopGate::toolsStopped() { return toolsWereStopped.load(); }

std::string StopGate::replyText(int connectionNo, const std::string& message) {
  if (!StopRequest::requested()) return message;
  if (toolsWereStopped.load()) return StopRequest::kMessage;
  Table& t = table();
  MutexLock lock(t.mutex);
  auto it = t.connections.find(connectionNo);
  return it != t.connections.end() && it->second.cut ? std::string(StopRequest::kMessage) : message;
}
