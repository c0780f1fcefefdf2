#include "core/Thread.h"

#include <exception>
#include <pthread.h>

#include "core/Exception.h"
#include "core/Log.h"

namespace {

void* body(void* arg) {
  std::unique_ptr<Thread> self(static_cast<Thread*>(arg));
  try {
    self->run();
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Exception: " + e.message);
  } catch (const std::exception& e) {
    theLog.write(1, String::tmp + "Catched: " + e.what());
  } catch (const char* text) {
    theLog.write(1, String::tmp + "Catched: " + text);
  }
  return nullptr;
}

}  // namespace

int Thread::start(std::unique_ptr<Thread> thread) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Connection threads are many and shallow; keep their reserved stacks small.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t id;
  Thread* raw = thread.release();
  int rc = pthread_create(&id, &attr, body, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) std::unique_ptr<Thread> back(raw);
  return rc;
}
