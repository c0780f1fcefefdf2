// Base of the daemon's detached threads (connections, copy workers, the
// status port). A started thread owns its object and destroys it when run
// returns; anything escaping run is caught and logged.
#pragma once

#include <memory>

class Thread {
 public:
  virtual ~Thread() = default;
  virtual void run() {}

  // Starts a detached system thread running thread->run(). Returns 0 or the
  // error number of the thread creation (the object is then destroyed).
  static int start(std::unique_ptr<Thread> thread);
};
