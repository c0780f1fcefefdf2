// The daemon's end on SIGTERM. The first SIGTERM starts a thread that
// takes no further connection or job (new clients and every connection
// without a job are told "server is stopping"), lets the waits and queued
// jobs end themselves with that reason, waits for the discs being written
// (for up to stopTimeout seconds, then it stops their tools and logs which
// discs are lost), waits for the connections to end (so that their
// anonymous sessions are removed as ever), and ends the process with
// status 0. A second SIGTERM stops the tools and ends the process at once.
// Each step is one log line beginning "stopping: ".
//
// Threads: begin and now are called by the signal thread only.
#pragma once

#include <string>
#include <vector>

class GracefulStop {
 public:
  static void begin();
  static bool begun();
  [[noreturn]] static void now();

  // A writer that a job holds beyond its wait, as the stop reports it.
  struct BusyWriter {
    int index;          // from 0
    bool discAtStake;   // blanking, writing or fixating: stopping loses the disc
    std::string label;  // "writer N (display name) for host@peer"
  };
  static std::vector<BusyWriter> busyWriters();

  // The longest a connection without a disc in progress keeps the stop
  // waiting (one whose client reads no reply gives up its send later).
  static constexpr int kGraceSeconds = 15;

  // The stop's thread body (begin starts it).
  [[noreturn]] static void run();
  // Flushes the streams, lets a sanitizer build check for leaks and ends
  // the process with status 0 without running the exit handlers (other
  // threads still run).
  [[noreturn]] static void endProcess();
};
