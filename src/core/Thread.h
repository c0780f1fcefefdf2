// Base of the daemon's detached threads (connections, copy workers, the
// status port). A started thread owns its object and destroys it when run
// returns; anything escaping run is caught and logged.
//
// A system thread waits a moment after its object ends: the next start
// runs on it instead of creating a thread (with a connection per request,
// creating and ending threads was most of an answer's cost). At most
// kIdleThreads wait, each at most kIdleSeconds; an object so run finds no
// thread-local state of an earlier one (holders end what they set).
#pragma once

#include <memory>

class Thread {
 public:
  virtual ~Thread() = default;
  virtual void run() {}

  // Starts a detached system thread running thread->run(). Returns 0 or the
  // error number of the thread creation (the object is then destroyed).
  static int start(std::unique_ptr<Thread> thread);

  static constexpr int kIdleThreads = 16;
  static constexpr int kIdleSeconds = 2;
};
