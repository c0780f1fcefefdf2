// Runs one external program as a child with piped standard streams, hands
// its output over line by line and collects its exit status. A Process is
// started at most once and, when destroyed, kills (SIGKILL) and reaps a
// child whose result was not collected, so no child outlives it unwaited.
// Used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/LineReader.h"
#include "core/StallWatch.h"
#include "core/String.h"

// What a tool said within a time: a line, the end of its output, or
// nothing (it is still running).
struct ToolLine {
  enum Kind { kLine, kEnd, kSilent };
  Kind kind = kEnd;
  const char* text = nullptr;  // kLine: the line, valid until the next read
};

class Process {
 public:
  // Result codes of getResult besides the exit status 0..255.
  static constexpr int kNotStarted = -1;
  static constexpr int kExecFailed = 128;
  static constexpr int kChdirFailed = 129;
  static constexpr int kWaitFailed = 256;
  static constexpr int kStopped = 257;
  static constexpr int kSignalBase = 1000;

  explicit Process(const String& program);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  virtual ~Process();

  // One argument, printf-style, cut to 1023 characters. At most 255
  // entries (the program included); throws "Process::addArg: to many args".
  void addArg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void addArg(const String& argument);
  // Each blank- or tab-separated word of text as one argument.
  void addWords(const String& text);
  int argumentCount() const { return static_cast<int>(args_.size()); }
  const std::vector<std::string>& arguments() const { return args_; }
  const String& program() const { return program_; }

  // An environment variable set for the child only (the daemon's own
  // environment is never changed, other threads may be reading it).
  void setEnv(const std::string& name, const std::string& value);
  // Before start: the child's standard input is fd instead of a new pipe;
  // start closes fd in the daemon.
  void setInputFd(int fd);
  // Where output lines are copied: a per-run file when the log level is
  // above 9, else into the daemon log at level 5 ("S" + pid prefix).
  // Without this call they are copied nowhere: the drive scans and queries
  // would otherwise fill the support record with SCSI traces.
  void setOutputLog(const char* path);
  void logArgs() const;

  // Forks and executes (path search as execvp). Throws "outPipe failed",
  // "inPipe failed", "errPipe failed", "fork failed".
  void start(const char* workDir = nullptr, bool separateStderr = false);
  // The next output line or nullptr at the end; timeoutSeconds > 0 throws
  // TimeoutException when nothing arrives in time.
  virtual const char* readLine(int timeoutSeconds = 0);
  // The tool-line loop's two ways of reading (through readLine, so that a
  // subclass's parsing and failures apply): nextLine tells a silent tool
  // as a result and leaves it running; readLineOrStop is for a tool that
  // must keep talking: nullptr at the end of its output, and a tool silent
  // for timeoutSeconds is stopped (terminate) and Exception(failure) thrown.
  ToolLine nextLine(int timeoutSeconds);
  const char* readLineOrStop(int timeoutSeconds, const char* failure);
  // A watch over the tool's progress (before start or at any time):
  // from then on every read through readLine waits in slices of a second
  // and, when the watch finds the tool stalled or a stop requested, stops
  // the tool (stop) and throws ToolStalled or CancelledException.
  void watchProgress(std::unique_ptr<StallWatch> watch);
  StallWatch* progressWatch() { return watch_.get(); }
  // The same test for a step that waits for the tool by other means
  // (poll): throws as readLine would.
  void checkProgress();
  // start, read all lines, getResult.
  int run();
  int getResult();
  // SIGTERM (if still running), then getResult.
  int terminate();
  // SIGTERM (or the cancel file), SIGKILL when the tool has not ended
  // after graceSeconds, then getResult: for a tool that may not react.
  int stop(int graceSeconds);
  // SIGTERM; when that is refused (the child runs with other rights) the
  // cancel file "/tmp/ARDcancel-<pid>" is created for it to notice.
  void cancel();
  void closeInput();
  // Sends every child started here and not yet collected, in any thread,
  // what cancel sends; returns how many. For the daemon's stop, when its
  // time is up; a child already reaped is never signalled.
  static int cancelAll();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  int stdoutFd() const { return stdout_[0]; }
  int stderrFd() const { return stderr_[0]; }
  int stdinFd() const { return stdin_[1]; }
  bool hasBufferedLine();
  ssize_t readRaw(char* buffer, size_t size);
  ssize_t writeRaw(const char* data, size_t size);
  // Waits until stdout is readable or stdin writable (or timeoutMs passes;
  // -1 waits without limit). Returns false on time-out.
  bool waitIO(int timeoutMs = -1);

 private:
  void closeFd(int& fd);
  const char* readWatched(int timeoutSeconds);

  String program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  int result_ = kNotStarted;
  bool collected_ = false;
  int stdin_[2] = {-1, -1};
  int stdout_[2] = {-1, -1};
  int stderr_[2] = {-1, -1};
  int inputFd_ = -1;
  std::unique_ptr<LineReader> reader_;
  int outputLogFd_ = -1;
  std::unique_ptr<StallWatch> watch_;
  bool copyToLog_ = false;  // setOutputLog was called
};
