// Waiting for writers and media: the queue set, the writer claim and
// release, the reservation while the user inserts a medium, and the helper
// workers of a burn job.
#include "queues/WriterWait.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <unistd.h>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "queues/WriterTable.h"
#include "server/Server.h"
#include "store/Store.h"

namespace {

std::mutex setMutex;  // guards retiredSets and the creation of the first set
std::atomic<WriterQueues*> currentSet{nullptr};
// Every set ever made stays alive: a waiting thread may still hold a
// reference to the set it enqueued in.
std::vector<std::unique_ptr<WriterQueues>> retiredSets;

std::mutex cancelMutex;  // guards cancelledJobs
std::set<int> cancelledJobs;

// What the calling thread claimed each writer with: the release removes
// exactly that entry from exactly that set again.
struct Claim {
  WriterQueues* set = nullptr;
  int entry = 0;
};
thread_local std::array<Claim, kMaxWriters> claims{};

WriterQueues& install(std::unique_ptr<WriterQueues> set) {
  std::lock_guard lock(setMutex);
  WriterQueues& ref = *set;
  retiredSets.push_back(std::move(set));
  currentSet.store(&ref);
  return ref;
}

// Replaces every occurrence of what in text by with.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

}  // namespace

WriterQueues& writerQueues() {
  if (WriterQueues* set = currentSet.load()) return *set;
  {
    std::lock_guard lock(setMutex);
    if (WriterQueues* set = currentSet.load()) return *set;
  }
  return install(std::make_unique<WriterQueues>(0));
}

void rebuildWriterQueues() {
  if (config().errorLevel() > 99) return;
  std::vector<Writer> writers = config().writers();
  install(std::make_unique<WriterQueues>(static_cast<int>(writers.size())));
  theLog.write(5, String::tmp + "numOfQueues = " + static_cast<int>(writers.size()));
  theLog.write(1, String::tmp + "CD-writer used: \"" + (writers.empty() ? String() : writers[0].displayName) + "\"");
  try {
    rebuildStore();
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "rebuildStore: " + e.message);
  }
}

void markJobCancelled(int connectionNo) {
  std::lock_guard lock(cancelMutex);
  cancelledJobs.insert(connectionNo);
}

void clearJobCancelled(int connectionNo) {
  std::lock_guard lock(cancelMutex);
  cancelledJobs.erase(connectionNo);
}

bool jobCancelled(int connectionNo) {
  std::lock_guard lock(cancelMutex);
  return cancelledJobs.count(connectionNo) > 0;
}

void Worker::run() {
  int k = entry_ % 100;
  try {
    connection_.workerJob(k);
  } catch (const Exception& e) {
    theLog.write(5, String::tmp + "worker " + entry_ + ": " + e.message);
  } catch (const std::exception& e) {
    theLog.write(5, String::tmp + "worker " + entry_ + ": " + e.what());
  } catch (...) {
    theLog.write(5, String::tmp + "worker " + entry_ + ": unknown failure");
  }
  theLog.write(5, String::tmp + "worker " + entry_ + " ready");
  // Last: once the flag is set the connection may go away.
  connection_.workerDone[static_cast<size_t>(k)].store(true);
}

// --- the caller's writer -------------------------------------------------

WriterState& Server::myWriter() { return writerTable().ofCaller(); }

int Server::myWriterIndex() const { return writerTable().indexOfCaller(); }

MediumInfo& Server::myMedium() { return writerTable().ofCaller().medium; }

// --- claim and release ------------------------------------------------------

int Server::waitForWriter(int entry, const char* medium, int speed) {
  WriterQueues& queues = writerQueues();
  const char* what = entry < 0 ? "reader" : "writer";
  if (entry < 0) {
    if (queues.enqueueReader(entry) == 0) throw Exception("No CD reader available!");
  } else {
    queues.enqueue(entry, medium, speed);
  }
  int index = -1;
  try {
    if (waitForService(queues, 0, entry) != 0) throw Exception(String::tmp + "waiting for " + what + " cancelled");
    index = queues.claim(entry);
    if (index < 0) throw Exception(String::tmp + "waiting for " + what + " failed");
  } catch (...) {
    queues.remove(entry);
    throw;
  }
  claims[static_cast<size_t>(index)] = Claim{&queues, entry};
  WriterState& w = writerTable().at(index);
  if (w.state.load() != kFree) {
    theLog.write(1, String::tmp + "Server::waitForWriter: writer " + index + " is already held");
    return index;
  }
  int self = static_cast<int>(sys::threadId());
  w.ownerConnection.store(connectionNo);
  w.setOwnerLabel(String::tmp + clientHost + "@" + peerName);
  w.reservationDeadline.store(0);
  w.percent.store(0);
  w.ownerThread.store(entry < 0 ? -self : self);
  w.state.store(kReserved);
  if (entry < 0) readerIndex = index;
  theLog.write(3, String::tmp + "Server::waitForWriter: " + what + " " + index + " for " + entry);
  return index;
}

int Server::waitForReader(int entry) { return waitForWriter(entry < 0 ? entry : -entry, nullptr, 0); }

void Server::releaseWriter(int index) {
  if (index < 0 || index >= kMaxWriters) return;
  WriterState& w = writerTable().at(index);
  int self = static_cast<int>(sys::threadId());
  int owner = w.ownerThread.load();
  if (owner == self || owner == -self) {
    w.state.store(kFree);
    w.percent.store(0);
    w.reservationDeadline.store(0);
    w.setOwnerLabel(String());
    w.ownerConnection.store(0);
    w.ownerThread.store(0);
  }
  if (owner == -self && index == readerIndex) readerIndex = -1;
  // Last: the next job in this queue may start as soon as the entry is gone.
  Claim claim = std::exchange(claims[static_cast<size_t>(index)], Claim{});
  if (claim.set) claim.set->remove(claim.entry);
  theLog.write(3, String::tmp + "Server::releaseWriter " + index);
}

// --- reservation --------------------------------------------------------------

void Server::insertMediumPrompt() {
  String medium = options.medium.isEmpty() ? String("CD-R") : options.medium.get();
  std::FILE* file = std::fopen(config().waitForCDFile().cString(), "re");
  if (!file) {
    replyLine("INFO", String::tmp + "Please insert a " + medium + "!");
    return;
  }
  int index = myWriterIndex();
  std::string minutes = std::to_string(config().waitForCD());
  std::string writerNo = std::to_string(index + 1);
  std::string writerType = config().writer(index).displayName.str();
  char buf[1024];
  while (std::fgets(buf, sizeof buf, file)) {
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    replaceAll(text, "%d", minutes);
    replaceAll(text, "$reservedMinutes", minutes);
    replaceAll(text, "$writerNo", writerNo);
    replaceAll(text, "$writerType", writerType);
    if (medium.startsWith("DVD")) replaceAll(text, "CD-R(W)", medium.str());
    replyLine("INFO", String(text));
  }
  std::fclose(file);
}

void Server::reservation() {
  WriterState& w = myWriter();
  if (config().getActiveBoolean("ejectOnReservation")) eject();

  w.medium = MediumInfo();
  insertMediumPrompt();

  // Before the client hears of it: whoever it tells must not see the
  // reservation without its time.
  time_t deadline = std::time(nullptr) + static_cast<time_t>(config().waitForCD()) * 60;
  w.reservationDeadline.store(deadline);
  w.ownerConnection.store(connectionNo);
  w.setOwnerLabel(String::tmp + clientHost + "@" + peerName);
  w.state.store(kReserved);
  // Only the connection thread answers the client; a helper's reservation
  // leaves the command's reply and the reply switch alone.
  if (onConnectionThread()) {
    if (options.burnOffline)
      replyOK("burning offline");
    else
      replyLine("HINT", "writer reserved");
    noReplies.store(options.burnOffline);
  }
  theLog.write(2, "writer reserved - waiting for CD");

  bool cancelled = false;
  bool timedOut = false;
  bool accepted = false;
  for (;;) {
    if (noDisc(true) == 0 && isMediumOK()) {
      accepted = true;
      break;
    }
    if (cancelled || timedOut) break;
    if (options.burnOffline) {
      ::sleep(5);
    } else if (onConnectionThread()) {
      cancelled = filterCancel(waitReadable(inStream, 5) > 0);
    } else {
      // A helper cannot read the client; it takes commands forwarded to
      // its writer and notices a cancel of the whole job.
      for (int i = 0; i < 5 && !jobCancelled(connectionNo); ++i) ::sleep(1);
      cancelled = filterCancel(false);
    }
    timedOut = std::time(nullptr) > deadline;
  }
  if (!accepted) {
    try {
      load();
    } catch (const Exception& e) {
      theLog.write(3, String::tmp + "load: " + e.message);
    }
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  replyLine("HINT", "CD detected");
}
