// The process-wide writer queue set and the cancel marks of burn jobs.
#include "queues/WriterWait.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "config/Config.h"
#include "core/Log.h"
#include "core/Mutex.h"

namespace {

Mutex setMutex;  // also taken for the creation of the first set
std::atomic<WriterQueues*> currentSet{nullptr};
// Every set ever made stays alive: a waiting thread may still hold a
// reference to the set it enqueued in.
std::vector<std::unique_ptr<WriterQueues>> retiredSets GUARDED_BY(setMutex);

Mutex cancelMutex;
std::set<int> cancelledJobs GUARDED_BY(cancelMutex);

WriterQueues& install(std::unique_ptr<WriterQueues> set) {
  MutexLock lock(setMutex);
  WriterQueues& ref = *set;
  retiredSets.push_back(std::move(set));
  currentSet.store(&ref);
  return ref;
}

}  // namespace

WriterQueues& writerQueues() {
  if (WriterQueues* set = currentSet.load()) return *set;
  {
    MutexLock lock(setMutex);
    if (WriterQueues* set = currentSet.load()) return *set;
  }
  return install(std::make_unique<WriterQueues>(0));
}

bool rebuildWriterQueues() {
  if (config().errorLevel() > 99) return false;
  std::vector<Writer> writers = config().writers();
  install(std::make_unique<WriterQueues>(static_cast<int>(writers.size())));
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
