// Running programs from tests the way the daemon runs them: no shell, an
// argument vector, standard input fed and output collected at the same
// time (neither side can block the other), a time-out.
//
//   testsupport::Command c{{"/usr/bin/sox", "--version"}};
//   testsupport::Outcome r = testsupport::run(c, std::chrono::seconds(60));
//   EXPECT_EQ(r.status, 0) << r.out;
//
// A Child belongs to one thread. Its destructor kills (SIGKILL) and reaps a
// child nobody waited for. SIGPIPE never reaches the test: input the child
// did not read is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

using Millis = std::chrono::milliseconds;

struct Command {
  std::vector<std::string> argv;   // argv[0] names the program (without "/": looked up in PATH)
  std::string program;             // the file to run instead, argv[0] then only its name
  std::vector<std::string> env;    // NAME=value, laid over this process's environment
  std::vector<std::string> unset;  // names taken out of it
  bool cleanEnvironment = false;   // start from env alone instead
  std::string input;               // standard input, closed after it
  int inputFd = -1;                // or: this descriptor is standard input
  int outputFd = -1;               // standard output goes here instead of back to the test
  bool separateErrors = false;     // standard error apart (Outcome::err), not merged into out
  std::string outputFile;          // or: standard output and error appended to this file
  bool processGroup = false;       // a group of its own: kill() and the end reach what it started
  std::string cwd;
  std::optional<uid_t> asUser;  // this user and group id, no other groups (tests run as root)
};

struct Outcome {
  int status = -1;        // exit status, 1000 + signal; -1 while it runs
  bool timedOut = false;  // the time ran out before it ended
  std::string out;        // standard output (and standard error, merged)
  std::string err;        // standard error with separateErrors
};

class Child {
 public:
  // Starts the program; throws std::runtime_error ("cannot start ...: why")
  // when it cannot be run.
  explicit Child(const Command& command);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig (to the group with processGroup) unless the child has been
  // reaped.
  void kill(int sig);

  // Feeds input and collects output until both output streams end, text
  // (when given) is in the standard output, or timeout passes; false when
  // the time ran out first.
  bool pump(Millis timeout, const std::string* text = nullptr);
  // The next line of standard output without its "\n"; nothing at the end
  // of the output or after timeout.
  std::optional<std::string> readLine(Millis timeout);
  // Collects everything and reaps the child within timeout; otherwise the
  // outcome says timedOut, status -1, and the child goes on running.
  Outcome wait(Millis timeout);
  // Kills the child (SIGKILL) unless it has ended, collects what is left
  // (for at most a few seconds: a descendant may hold the output open) and
  // reaps it.
  Outcome finish();
  // Asks the child to end (SIGTERM), gives it grace, then finishes it; with
  // processGroup, what it started is killed too.
  Outcome stop(Millis grace);
  // What was collected so far.
  const Outcome& outcome() const { return outcome_; }

 private:
  friend pid_t startProgram(const Command& command);
  struct Started;
  static Started start(const Command& command);
  bool pumpUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
  bool reap(bool block);
  void closeInput();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string input_;
  size_t written_ = 0;
  size_t lineStart_ = 0;  // first byte of outcome_.out readLine has not returned
  bool reaped_ = false;
  bool group_ = false;
  Outcome outcome_;
};

// Runs to the end. At the time-out the child is killed and finished; the
// outcome then says timedOut, with the status of the kill.
Outcome run(const Command& command, Millis timeout);

// Starts a program that the caller then owns (kill, waitpid); nothing of
// its output comes back (use outputFile or outputFd). Throws like Child.
pid_t startProgram(const Command& command);

// The environment a child of command gets, as NAME=value.
std::vector<std::string> environmentFor(const Command& command);

}  // namespace testsupport
