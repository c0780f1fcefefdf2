// The process-wide writer queue set and the cancel marks of burn jobs.
#include "queues/WriterWait.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/KeptAlive.h"
#include "config/Config.h"
#include "core/Log.h"
#include "core/Mutex.h"

namespace {

// Every set ever made stays alive: a waiting thread may still hold a
// reference to the set it enqueued in.
constinit KeptAlive<WriterQueues> sets;

Mutex cancelMutex;
std::set<int> cancelledJobs GUARDED_BY(cancelMutex);

}  // namespace

WriterQueues& writerQueues() {
  return sets.currentOrInstall([] { return std::make_unique<WriterQueues>(0); });
}

bool rebuildWriterQueues() {
  if (config().errorLevel() > 99) return false;
  std::vector<Writer> writers = config().writers();
  sets.install(std::make_unique<WriterQueues>(static_cast<int>(writers.size())));
  theLog.write(5, String::tmp + "numOfQueues = " + static_cast<int>(writers.size()));
  theLog.write(1, String::tmp + "CD-writer used: \"" + (writers.empty() ? String() : writers[0].displayName) + "\"");
  return true;
}

void markJobCancelled(int connectionNo) {
  MutexLock lock(cancelMutex);
  cancelledJobs.insert(connectionNo);
}

void clearJobCancelled(int connectionNo) {
  MutexLock lock(cancelMutex);
  cancelledJobs.erase(connectionNo);
}

bool jobCancelled(int connectionNo) {
  MutexLock lock(cancelMutex);
  return cancelledJobs.count(connectionNo) > 0;
}
