// The helper threads of a burn job: each burns further copies of the
// connection's job on a writer of its own.
#pragma once

#include "core/Thread.h"

class DVDplusRW;

// A helper worker of a burn job: runs the job of worker entry % 100 for its
// connection, then sets that worker's done flag. The connection object
// must outlive the thread: the connection waits for every done flag before
// its command returns. Nothing escapes run.
class Worker : public Thread {
 public:
  Worker(DVDplusRW& connection, int entry) : connection_(connection), entry_(entry) {}
  void run() override;

 private:
  DVDplusRW& connection_;
  int entry_;
};
