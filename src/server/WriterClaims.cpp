// A connection's drives: the claim of a writer (or of a reading source)
// through the writer queues, and its release.
#include <utility>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/StopRequest.h"
#include "core/Sys.h"
#include "queues/JobRegistry.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "server/Server.h"

int Server::waitForWriter(int entry, const char* medium, int speed) {
  WriterQueues& queues = writerQueues();
  const char* what = entry < 0 ? "reader" : "writer";
  if (entry < 0) {
    if (queues.enqueueReader(entry) == 0) throw Exception("No CD reader available!");
  } else {
    queues.enqueue(entry, medium, speed, options.writer - 1);
  }
  int index = -1;
  try {
    JobRegistry::Mark waiting = jobs().waitForWriter(entry);
    if (waitForService(queues, 0, entry) != 0)
      throw CancelledException(StopRequest::requested() ? String(StopRequest::kMessage)
                                                        : String(String::tmp + "waiting for " + what + " cancelled"));
    index = queues.claim(entry);
    if (index < 0) throw Exception(String::tmp + "waiting for " + what + " failed");
  } catch (...) {
    queues.remove(entry);
    throw;
  }
  claims_[static_cast<size_t>(index)] = Claim{&queues, entry};
  WriterState& w = writerTable().at(index);
  if (w.state.load() != kFree) {
    theLog.write(1, String::tmp + "Server::waitForWriter: drive " + (index + 1) + " is already held");
    return index;
  }
  int self = static_cast<int>(sys::threadId());
  w.ownerConnection.store(connectionNo);
  w.setOwnerLabel(String::tmp + clientHost + "@" + peerName);
  w.reservationDeadline.store(0);
  w.percent.store(0);
  w.jobId.store(jobs().claimed(connectionNo));
  w.ownerThread.store(entry < 0 ? -self : self);
  w.state.store(kReserved);
  if (entry < 0) readerIndex = index;
  // Drives by the number people know them by, as everywhere.
  theLog.write(3, String::tmp + "Server::waitForWriter: drive " + (index + 1) + " as " + what + " for " + entry);
  return index;
}

int Server::waitForReader(int entry) { return waitForWriter(entry < 0 ? entry : -entry, nullptr, 0); }

void Server::releaseWriter(int index) {
  if (index < 0 || index >= kMaxWriters) return;
  WriterState& w = writerTable().at(index);
  Claim claim = std::exchange(claims_[static_cast<size_t>(index)], Claim{});
  // A writer that was held by someone else when it was claimed stays theirs.
  if (claim.set && w.ownerConnection.load() == connectionNo) {
    w.state.store(kFree);
    w.percent.store(0);
    w.reservationDeadline.store(0);
    w.setOwnerLabel(String());
    w.jobId.store(0);
    w.ownerConnection.store(0);
    w.ownerThread.store(0);
  }
  if (claim.entry < 0 && index == readerIndex) readerIndex = -1;
  // Last: the next job in this queue may start as soon as the entry is gone.
  if (claim.set) claim.set->remove(claim.entry);
  theLog.write(3, String::tmp + "Server::releaseWriter: drive " + (index + 1));
}
