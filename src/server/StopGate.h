// The protocol connections as the daemon's stop (SIGTERM) sees them. Each
// connection is registered for its lifetime with the descriptor of its
// socket; the job commands (burnSession, burnCopy, blank) run inside a
// Job. The stop then ends every connection that runs no job by shutting
// down the receiving side of its socket (its read ends as at the end of the
// stream, and it answers "server is stopping"); a connection in a job goes
// on until its job ends (waits end by themselves on the stop request).
//
// Threads: connection threads register and enter jobs; the stop's thread
// cuts and counts. One short lock guards the table; nothing blocks in it.
#pragma once

#include <string>

class StopGate {
 public:
  static void opened(int connectionNo, int fd);
  static void closed(int connectionNo);

  // Held by a job command for its whole run. Throws StopRequest::kMessage
  // when the daemon stops: no job starts after the stop request.
  class Job {
   public:
    explicit Job(int connectionNo);
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

   private:
    int connectionNo_;
  };

  // Shuts down the receiving side of every registered connection outside
  // a job (once each); returns how many it cut now.
  static int cutIdle();
  // Registered connections, and those among them inside a job.
  static int open();
  static int inJobs();

  // The tools were stopped when the stop's time ran out.
  static void markToolsStopped();
  static bool toolsStopped();
  // The reply text of a command that failed with message: the stop's own
  // message when the stop caused it (the connection was cut, or its tools
  // stopped), else message.
  static std::string replyText(int connectionNo, const std::string& message);
};
