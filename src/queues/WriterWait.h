// The process-wide writer queue set and its rebuild after the writer list
// changed (at start-up and after every successful configuration reload),
// and the helper threads that burn further copies of one job on further
// writers.
#pragma once

#include "core/Thread.h"
#include "queues/Queue.h"

class Server;

// Replaces the queue set by one with a queue per configured writer, then
// recreates the spool store. Skipped while the configuration carries a
// fatal error.
void rebuildWriterQueues();
// The current queue set. Before the first rebuild an empty set (no
// writer) is used. A set replaced by a rebuild stays alive, so a reference
// taken before the rebuild never dangles.
WriterQueues& writerQueues();

// A helper worker of a burn job: runs the job of worker entry % 100 for its
// connection, then sets that worker's done flag. The connection object
// must outlive the thread: the connection waits for every done flag before
// its command returns. Nothing escapes run.
class Worker : public Thread {
 public:
  Worker(Server& connection, int entry) : connection_(connection), entry_(entry) {}
  void run() override;

 private:
  Server& connection_;
  int entry_;
};

// Cancelling a whole job: the helper workers of a connection cannot read
// the client, so the connection thread marks its job cancelled when the
// client cancels or goes away, and the helpers' medium waits end at their
// next round. Marks are cleared when the next job of the connection
// starts.
void markJobCancelled(int connectionNo);
void clearJobCancelled(int connectionNo);
bool jobCancelled(int connectionNo);
