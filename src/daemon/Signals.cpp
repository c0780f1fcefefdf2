#include "daemon/Signals.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/Log.h"
#include "core/Sanitizer.h"
#include "core/Thread.h"
#include "daemon/GracefulStop.h"
#include "daemon/ServiceManager.h"

namespace {

std::atomic<long> pipeCount{0};
// Seconds east of UTC, taken outside the handlers (localtime is not
// async-signal-safe); a fault line may be an hour off across a DST change.
std::atomic<long> utcOffset{0};
std::atomic<bool> signalThreadStarted{false};

void refreshUtcOffset() {
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  utcOffset = local.tm_gmtoff;
}

sigset_t asynchronousSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

// Appends digits of value, at least width of them, to a fixed buffer.
char* putNumber(char* out, long value, int width) {
  char digits[24];
  int n = 0;
  if (value < 0) value = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* putText(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// Only async-signal-safe calls from here on: the faulting thread may hold
// the log's lock, the allocator's or any other.
void faultHandler(int sig) {
  const char* name = sig == SIGSEGV ? "sigSegvHandler" : sig == SIGBUS ? "sigBusHandler" : "sigAbrtHandler";
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long secondsOfDay = ((ts.tv_sec + utcOffset.load()) % 86400 + 86400) % 86400;
  char line[160];
  char* p = line;
  p = putNumber(p, secondsOfDay / 3600, 2);
  p = putNumber(p, secondsOfDay / 60 % 60, 2);
  p = putNumber(p, secondsOfDay % 60, 2);
  p = putText(p, " T");
  p = putNumber(p, static_cast<long>(syscall(SYS_gettid)), 5);
  p = putText(p, " L1 ");
  p = putText(p, name);
  p = putText(p, ": preparing for termination\n");
  int fd = theLog.fileDescriptor();
  if (fd < 0) fd = STDERR_FILENO;
  ssize_t ignored = ::write(fd, line, static_cast<size_t>(p - line));
  (void)ignored;
  _exit(Signals::kFaultStatusBase + sig);
}

void pipeHandler(int) { pipeCount.fetch_add(1, std::memory_order_relaxed); }

class SignalThread : public Thread {
 public:
  void run() override {
    sigset_t set = asynchronousSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        ServiceManager::reloading();
        theLog.write(1, "sigHupHandler: reopening the log file");
        theLog.reopen();
        refreshUtcOffset();
        ServiceManager::reloaded();
      } else if (sig == SIGTERM) {
        if (GracefulStop::begun()) GracefulStop::now();
        ServiceManager::stopping();
        theLog.write(1, "sigTermHandler: preparing for termination");
        GracefulStop::begin();
      }
    }
  }
};

}  // namespace

void Signals::blockAsynchronous() {
  sigset_t set = asynchronousSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Signals::installHandlers() {
  refreshUtcOffset();
  // The main thread gets a stack for the handler, so that even a stack
  // overflow there still leaves its line.
  static char alternateStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternateStack;
  ss.ss_size = sizeof alternateStack;
  sigaltstack(&ss, nullptr);

  // A sanitizer's own handlers show the faulting stack, which is worth more
  // than our line.
  if (!sanitizer::kActive) {
    struct sigaction fault {};
    fault.sa_handler = faultHandler;
    sigfillset(&fault.sa_mask);
    fault.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : {SIGABRT, SIGBUS, SIGSEGV}) sigaction(sig, &fault, nullptr);
  }

  struct sigaction pipe {};
  pipe.sa_handler = pipeHandler;
  sigemptyset(&pipe.sa_mask);
  pipe.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe, nullptr);
}

void Signals::startSignalThread() {
  if (signalThreadStarted.exchange(true)) return;
  if (Thread::start(std::make_unique<SignalThread>()) != 0) {
    // Without the thread the signals would stay blocked for ever; let them
    // act as they would by default instead.
    signalThreadStarted = false;
    sigset_t set = asynchronousSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

long Signals::brokenPipes() { return pipeCount.load(); }
