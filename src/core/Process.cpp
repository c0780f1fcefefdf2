#include "core/Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <mutex>
#include <set>

#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/StringTokenizer.h"
#include "core/Sys.h"

extern char** environ;

namespace {

// A stalled tool gets this long to end after SIGTERM before SIGKILL.
constexpr int kStopGraceSeconds = 5;

// Decimal digits of n into buf (async-signal-safe); returns the length.
int formatInt(char* buf, long n) {
  char tmp[24];
  int len = 0;
  bool negative = n < 0;
  unsigned long u = negative ? static_cast<unsigned long>(-n) : static_cast<unsigned long>(n);
  do {
    tmp[len++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  int out = 0;
  if (negative) buf[out++] = '-';
  while (len) buf[out++] = tmp[--len];
  buf[out] = '\0';
  return out;
}

// Children started and not yet reaped: a pid leaves before its wait
// reaps it, so that cancelAll never signals a number the kernel reused.
std::mutex liveMutex;  // guards liveChildren
std::set<pid_t> liveChildren;

void forget(pid_t pid) {
  std::lock_guard lock(liveMutex);
  liveChildren.erase(pid);
}

// SIGTERM, or the cancel file for a child that runs with other rights;
// 0, or the error of the kill.
int sendCancel(pid_t pid) {
  if (::kill(pid, SIGTERM) == 0) return 0;
  int err = errno;
  std::string path = "/tmp/ARDcancel-" + std::to_string(pid);
  sys::Fd fd(sys::openFile(path.c_str(), O_WRONLY | O_CREAT, 0644));
  return err;
}

void traceMark(int fd, const char* mark) {
  if (fd >= 0) (void)!::write(fd, mark, std::strlen(mark));
}

// Starts argv with in, out and err as its standard streams and an empty
// signal mask, in workDir when it is not empty; the pid, or -1 when the
// child could not be started this way. (The C library gives the child's
// caught signals their default action before the exec, as an exec does;
// ignored ones stay ignored, as with fork.)
pid_t spawn(std::vector<char*>& argv, std::vector<char*>& envp, const std::string& workDir, int in, int out, int err) {
  // A pipe end on 0, 1 or 2 (the daemon's own streams were closed) would
  // be overwritten by another stream's dup2: lift it above 2 first.
  sys::Fd lifted[2];
  auto lift = [&](int fd, sys::Fd& holder) {
    if (fd >= 3) return fd;
    holder = sys::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    return holder.get();
  };
  bool errIsOut = err == out;
  in = lift(in, lifted[0]);
  out = lift(out, lifted[1]);
  sys::Fd liftedErr;
  err = errIsOut ? out : lift(err, liftedErr);
  if (in < 0 || out < 0 || err < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // The ends are close-on-exec; 0, 1 and 2 become fresh duplicates.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

Process::Process(const String& program) : program_(program) { args_.push_back(program.str()); }

Process::~Process() {
  if (started() && !collected_) {
    ::kill(pid_, SIGKILL);
    getResult();
  }
  theLog.channel("Process", "~Process() %s %d result = %d", program_.cString(), pid_, result_);
  if (outputLogFd_ >= 0) ::close(outputLogFd_);
  reader_.reset();
  for (int* fd : {&stdin_[0], &stdin_[1], &stdout_[0], &stdout_[1], &stderr_[0], &stderr_[1], &inputFd_}) closeFd(*fd);
}

void Process::closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Process::addArg(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (args_.size() >= 255) throw Exception("Process::addArg: to many args");
  args_.emplace_back(buf);
}

void Process::addArg(const String& argument) { addArg("%s", argument.cString()); }

void Process::addWords(const String& text) {
  StringTokenizer words(text.cString(), " \t");
  while (words.hasMoreTokens()) addArg("%s", words.nextToken());
}

void Process::setEnv(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }

void Process::setInputFd(int fd) {
  closeFd(inputFd_);
  inputFd_ = fd;
}

void Process::setOutputLog(const char* path) {
  copyToLog_ = true;
  if (outputLogFd_ >= 0) closeFd(outputLogFd_);
  if (path && theLog.level() > 9) {
    makeParentDirs(path);
    outputLogFd_ = sys::openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
}

void Process::logArgs() const {
  theLog.write(4, String::tmp + "Process: \"" + program_ + "\"");
  for (size_t i = 1; i < args_.size(); ++i) {
    char line[1200];
    std::snprintf(line, sizeof line, "      %s%zu: \"%s\"", i < 10 ? " " : "", i, args_[i].c_str());
    theLog.write(4, line);
  }
}

void Process::start(const char* workDir, bool separateStderr) {
  if (inputFd_ < 0 && ::pipe2(stdin_, O_CLOEXEC) != 0) throw Exception("outPipe failed");
  if (::pipe2(stdout_, O_CLOEXEC) != 0) throw Exception("inPipe failed");
  if (separateStderr && ::pipe2(stderr_, O_CLOEXEC) != 0) throw Exception("errPipe failed");

  // Everything the child needs is built before fork: after it, the child
  // of a threaded process may only do async-signal-safe work.
  bool trace = theLog.channelEnabled("Process::start");
  std::string traceDir = theLog.directory() + "/childs";
  if (trace) {
    makeParentDirs(traceDir + "/x");
  }
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (auto& [name, value] : env_)
      if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) envStore.push_back(entry);
  }
  for (auto& [name, value] : env_) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string workDirCopy = workDir ? workDir : "";
  int inFd = inputFd_ >= 0 ? inputFd_ : stdin_[0];
  int errFd = separateStderr ? stderr_[1] : stdout_[1];

  // The usual way starts the child without copying the daemon's address
  // space (posix_spawn borrows it until the exec): a fork copies the page
  // tables of every thread's memory, and a large daemon pays for that
  // with each tool it runs. A child that could not be started so (a
  // program that is missing, a directory that cannot be entered) and a
  // traced start go the way of fork, which gives the same results as ever.
  pid_t pid = trace ? -1 : spawn(argv, envp, workDirCopy, inFd, stdout_[1], errFd);
  if (pid < 0) pid = ::fork();
  if (pid < 0) throw Exception("fork failed");
  if (pid == 0) {
    int traceFd = -1;
    if (trace) {
      char path[1100];
      size_t n = traceDir.size() < 1000 ? traceDir.size() : 1000;
      std::memcpy(path, traceDir.data(), n);
      path[n++] = '/';
      formatInt(path + n, ::getpid());
      traceFd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (traceFd >= 0 && traceFd < 3) traceFd = ::fcntl(traceFd, F_DUPFD_CLOEXEC, 3);
      traceMark(traceFd, "1\n");
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A pipe end that already sits on 0, 1 or 2 (the daemon's own standard
    // streams were closed) would stay close-on-exec, or be overwritten by
    // the next dup2: lift such ends above 2 first.
    auto lifted = [](int fd) { return fd < 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; };
    int in = lifted(inFd);
    int out = lifted(stdout_[1]);
    int err = errFd == stdout_[1] ? out : lifted(errFd);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    traceMark(traceFd, "2\n");
    // The pipes are close-on-exec; 0, 1 and 2 are fresh duplicates.
    traceMark(traceFd, "3\n");
    if (!workDirCopy.empty() && ::chdir(workDirCopy.c_str()) != 0) ::_exit(kChdirFailed);
    traceMark(traceFd, "4\n");
    ::execvpe(argv[0], argv.data(), envp.data());
    traceMark(traceFd, "5\n");
    ::_exit(kExecFailed);
  }
  pid_ = pid;
  {
    std::lock_guard lock(liveMutex);
    liveChildren.insert(pid);
  }
  theLog.channel("Process", "start() %s %d", program_.cString(), pid_);
  if (inputFd_ >= 0) closeFd(inputFd_);
  closeFd(stdin_[0]);
  closeFd(stdout_[1]);
  closeFd(stderr_[1]);
  reader_ = std::make_unique<LineReader>(separateStderr ? stderr_[0] : stdout_[0]);
}

const char* Process::readLine(int timeoutSeconds) {
  if (!reader_) return nullptr;
  const char* line = watch_ ? readWatched(timeoutSeconds) : reader_->readLine(timeoutSeconds);
  if (line) {
    if (outputLogFd_ >= 0) {
      std::string text = std::string(line) + "\n";
      sys::writeAll(outputLogFd_, text.data(), text.size());
    } else if (copyToLog_ && (theLog.supportForm() || theLog.level() >= 5)) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(pid_));
      theLog.write(5, String::tmp + prefix + line);
    }
  }
  return line;
}

ToolLine Process::nextLine(int timeoutSeconds) {
  try {
    const char* line = readLine(timeoutSeconds);
    return line ? ToolLine{ToolLine::kLine, line} : ToolLine{ToolLine::kEnd, nullptr};
  } catch (const TimeoutException&) {
    return ToolLine{ToolLine::kSilent, nullptr};
  }
}

const char* Process::readLineOrStop(int timeoutSeconds, const char* failure) {
  ToolLine line = nextLine(timeoutSeconds);
  if (line.kind != ToolLine::kSilent) return line.text;
  terminate();
  throw Exception(failure);
}

void Process::watchProgress(std::unique_ptr<StallWatch> watch) { watch_ = std::move(watch); }

void Process::checkProgress() {
  if (!watch_ || !started() || collected_) return;
  if (watch_->stopRequested && watch_->stopRequested()) {
    theLog.write(2, String::tmp + "stopping " + watch_->tool() + " (" + pid_ + "): cancelled");
    stop(kStopGraceSeconds);
    throw CancelledException(watch_->stopMessage.isEmpty()
                                 ? String(String::tmp + watch_->tool() + " stopped: cancelled")
                                 : watch_->stopMessage);
  }
  if (watch_->stalled()) {
    ToolStalled failure = watch_->failure();
    theLog.write(1, String::tmp + "stopping " + watch_->tool() + " (" + pid_ + "): " + failure.message);
    stop(kStopGraceSeconds);
    throw failure;
  }
}

const char* Process::readWatched(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    checkProgress();
    try {
      const char* line = reader_->readLine(1);
      watch_->noteLine(line);
      return line;
    } catch (const TimeoutException&) {
      if (timeoutSeconds > 0 && std::chrono::steady_clock::now() >= deadline) throw;
    }
  }
}

int Process::run() {
  start();
  while (readLine(0)) {
  }
  return getResult();
}

int Process::getResult() {
  if (pid_ <= 0) return result_;
  if (collected_) return result_;
  reader_.reset();
  // Waited for without reaping first: until the reap the pid stays ours.
  siginfo_t info{};
  (void)sys::retry([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
  forget(pid_);
  int status = 0;
  pid_t r = sys::retry([&] { return ::waitpid(pid_, &status, 0); });
  if (r < 0) {
    result_ = kWaitFailed;
  } else if (WIFEXITED(status)) {
    result_ = WEXITSTATUS(status);
  } else if (WIFSTOPPED(status)) {
    result_ = kStopped;
  } else if (WIFSIGNALED(status)) {
    result_ = kSignalBase + WTERMSIG(status);
  }
  collected_ = true;
  theLog.channel("Process", "getResult() %d %d", pid_, result_);
  return result_;
}

int Process::terminate() {
  if (started() && !collected_) ::kill(pid_, SIGTERM);
  return getResult();
}

int Process::stop(int graceSeconds) {
  if (!started() || collected_) return getResult();
  cancel();
  for (int waited = 0; waited < graceSeconds * 10; ++waited) {
    int status = 0;
    pid_t r = sys::retry([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (r == pid_) {
      // Reaped here: record the result as getResult would.
      reader_.reset();
      result_ = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status);
      collected_ = true;
      return result_;
    }
    if (r < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  theLog.write(2, String::tmp + "kill -9 " + pid_ + " (" + program_ + "): still running " + graceSeconds +
                      " s after SIGTERM");
  ::kill(pid_, SIGKILL);
  return getResult();
}

void Process::cancel() {
  if (!started() || collected_) return;
  theLog.write(5, String::tmp + "kill " + pid_);
  int err = sendCancel(pid_);
  int rc = err == 0 ? 0 : -1;
  theLog.write(5, String::tmp + "kill " + pid_ + " = " + rc);
  if (rc != 0) theLog.write(5, String::tmp + "kill " + pid_ + " " + err + " " + sys::errorText(err));
}

int Process::cancelAll() {
  std::lock_guard lock(liveMutex);
  for (pid_t pid : liveChildren) sendCancel(pid);
  return static_cast<int>(liveChildren.size());
}

void Process::closeInput() { closeFd(stdin_[1]); }

bool Process::hasBufferedLine() { return reader_ && reader_->hasLine(); }

ssize_t Process::readRaw(char* buffer, size_t size) {
  if (stdout_[0] < 0) return 0;
  sys::setNonBlocking(stdout_[0], true);
  return sys::retry([&] { return ::read(stdout_[0], buffer, size); });
}

ssize_t Process::writeRaw(const char* data, size_t size) {
  if (stdin_[1] < 0) {
    errno = EBADF;
    return -1;
  }
  sys::setNonBlocking(stdin_[1], true);
  return sys::writeNoSigpipe(stdin_[1], data, size);
}

bool Process::waitIO(int timeoutMs) {
  pollfd fds[2];
  nfds_t n = 0;
  if (stdout_[0] >= 0) fds[n++] = {stdout_[0], POLLIN, 0};
  if (stdin_[1] >= 0) fds[n++] = {stdin_[1], POLLOUT, 0};
  if (n == 0) return true;
  return sys::retry([&] { return ::poll(fds, n, timeoutMs); }) != 0;
}
