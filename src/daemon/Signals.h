// The daemon's signal handling. No handler ever takes a lock:
//
// - SIGHUP (reopen the log, take a replaced TLS certificate) and SIGTERM
//   (end the daemon) are blocked in every thread and taken by one signal
//   thread with sigwait, which may then write the log like any other
//   thread. So SIGTERM ends the daemon whichever thread the kernel picked.
// - SIGSEGV, SIGBUS and SIGABRT write their line straight to the log's
//   descriptor with async-signal-safe calls and end the whole process:
//   ending only the faulting thread would leave its locks held. In a
//   sanitizer build the sanitizer's own handlers stay in their place, and
//   SIGTERM runs the leak check before the daemon ends.
// - SIGPIPE is only counted; writes use MSG_NOSIGNAL or writeNoSigpipe and
//   see EPIPE instead (OpenSSL's writes raise it, and see EPIPE as well).
#pragma once

class Signals {
 public:
  // In the main thread before any other thread exists: every thread
  // started later inherits the blocked SIGHUP and SIGTERM.
  static void blockAsynchronous();
  // Installs the fault and SIGPIPE handlers.
  static void installHandlers();
  // Starts the thread that serves SIGHUP and SIGTERM (once).
  static void startSignalThread();

  // Broken pipes seen so far.
  static long brokenPipes();
  // A fault signal ends the daemon with this status plus the signal number.
  static constexpr int kFaultStatusBase = 128;
};
