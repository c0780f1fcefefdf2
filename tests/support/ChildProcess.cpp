/*
 * Runs other programs for the tests with fork and execve, and gathers their output and exit
 * status. Child::start makes the pipes and the process, and returns once the exec has worked or
 * throws with the reason it failed. The Child then owns the pid and its pipe ends; pumpUntil is
 * the one loop that moves data, writing input while it reads output so that neither side blocks
 * the other. wait, readLine, finish and stop build on that loop, and on reap, which records the
 * exit status once.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Sys.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at both ends: a negative timeout would make poll wait forever, and a distant deadline
// would overflow the int.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The result points into the strings of texts, which must outlive it unchanged. The closing null
// is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

// SIGPIPE blocked on this thread while it lives; one raised meanwhile is
// taken before the old mask comes back, so it never ends the test.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

// Exit codes stay as they are and signals move above 1000: exit 3 gives 3, death by SIGKILL (9)
// gives 1009.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

// A name without "/" is looked up in PATH, as execvp does.
std::string pathOf(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  // The test is <= so that an empty last entry counts too: for "/bin:" the second round starts at
  // 5, the length, and looks in the current directory.
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = colon + 1;
  }
  return name;
}

}  // namespace

std::vector<std::string> environmentFor(const Command& command) {
  // In the order of this process's environment, replaced entries in place.
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  };
  if (!command.cleanEnvironment)
    for (char** e = environ; *e; ++e) put(*e);
  // Removal comes before command.env is applied, so a name in both lists ends up set.
  for (const std::string& name : command.unset) vars.erase(name);
  for (const std::string& entry : command.env) put(entry);
  std::vector<std::string> result;
  for (const std::string& name : order)
    if (vars.count(name)) result.push_back(vars[name]);
  return result;
}

struct Child::Started {
  pid_t pid = -1;
  sys::Fd in, out, err;
};

Child::Started Child::start(const Command& command) {
  if (command.argv.empty()) throw std::runtime_error("cannot start a program without arguments");
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls.
  std::vector<std::string> args = command.argv;
  std::vector<std::string> env = environmentFor(command);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  std::string program = pathOf(command.program.empty() ? command.argv[0] : command.program);
  const char* cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
  const char* outputFile = command.outputFile.empty() ? nullptr : command.outputFile.c_str();

  // The && chain below stops at the first failure, so ends that were never opened must already be
  // -1.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of the new program. Otherwise it would hold the
  // write end of its own stdin and never see end of input.
  bool piped = ::pipe2(inPipe, O_CLOEXEC) == 0 && ::pipe2(outPipe, O_CLOEXEC) == 0 &&
               (!command.separateErrors || ::pipe2(errPipe, O_CLOEXEC) == 0) && ::pipe2(execPipe, O_CLOEXEC) == 0;
  sys::Fd inRead(inPipe[0]), inWrite(inPipe[1]), outRead(outPipe[0]), outWrite(outPipe[1]);
  sys::Fd errRead(errPipe[0]), errWrite(errPipe[1]), execRead(execPipe[0]), execWrite(execPipe[1]);
  if (!piped) throw std::runtime_error("cannot start " + program + ": no pipe: " + sys::errorText(errno));
  int stdinFd = command.inputFd >= 0 ? command.inputFd : inRead.get();
  int stdoutFd = command.outputFd >= 0 ? command.outputFd : outWrite.get();
  int stderrFd = command.separateErrors ? errWrite.get() : outWrite.get();
  std::optional<uid_t> user = command.asUser;
  bool group = command.processGroup;

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + program + ": fork: " + sys::errorText(errno));
  if (pid == 0) {
    // A blocked signal mask survives exec, so the program would inherit whatever this thread has
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (group) ::setpgid(0, 0);
    int failure = 0;
    if (outputFile) {
      // One open serves both streams, so their output shares the file, even when separateErrors is
      // set.
      stdoutFd = stderrFd = ::open(outputFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (stdoutFd < 0) failure = errno;
    }
    // dup2 leaves the new standard streams without close-on-exec.
    if (!failure && (::dup2(stdinFd, 0) < 0 || ::dup2(stdoutFd, 1) < 0 || ::dup2(stderrFd, 2) < 0)) failure = errno;
    if (!failure && cwd && ::chdir(cwd) != 0) failure = errno;
    // The order matters: after setuid to an ordinary user the process may no longer change its
    // groups. The group id is taken to be the same number as the user id.
    if (!failure && user) {
      gid_t gid = static_cast<gid_t>(*user);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*user) != 0) failure = errno;
    }
    if (!failure) {
      ::execve(program.c_str(), argv.data(), envp.data());
      failure = errno;
    }
    // The reason goes back through the pipe that exec would have closed.
    ssize_t ignored = ::write(execPipe[1], &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }
  // Both sides set the group, so that it exists whichever runs first.
  if (group) ::setpgid(pid, pid);
  // While the parent holds this write end, the read below could never see end of file, which is
  // the sign that exec succeeded.
  execWrite.reset();
  int failure = 0;
  ssize_t n = sys::retry([&] { return ::read(execRead.get(), &failure, sizeof failure); });
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // The failed child is collected here, as no Child object will exist to do it.
    sys::retry([&] { return ::waitpid(pid, nullptr, 0); });
    throw std::runtime_error("cannot start " + program + ": " + sys::errorText(failure));
  }
  return Started{pid, std::move(inWrite), std::move(outRead), std::move(errRead)};
}

pid_t startProgram(const Command& command) { return Child::start(command).pid; }

// Input is written without blocking, since a program busy writing its own output may not be
// reading. With no text to send, stdin is closed at once so that the program sees its end.
Child::Child(const Command& command) : input_(command.input), group_(command.processGroup) {
  Started started = start(command);
  pid_ = started.pid;
  in_ = started.in.release();
  out_ = started.out.release();
  err_ = started.err.release();
  if (command.inputFd >= 0 || input_.empty()) {
    closeInput();
  } else {
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  }
}

Child::~Child() {
  if (!reaped_) {
    kill(SIGKILL);
    reap(true);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// Once reaped, the pid may belong to another process, so nothing is sent. A negative pid addresses
// the whole group.
void Child::kill(int sig) {
  if (!reaped_) ::kill(group_ ? -pid_ : pid_, sig);
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Returns false only while the child still runs. If waitpid fails, the child counts as reaped with
// status -1.
bool Child::reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t r = sys::retry([&] { return ::waitpid(pid_, &status, block ? 0 : WNOHANG); });
  if (r == 0) return false;
  reaped_ = true;
  outcome_.status = r == pid_ ? decode(status) : -1;
  return true;
}

bool Child::pump(Millis timeout, const std::string* text) {
  return pumpUntil(Clock::now() + timeout, [&] { return text && outcome_.out.find(*text) != std::string::npos; });
}

// Returns true when done() holds or both outputs have closed, so callers needing the condition
// itself must check it again. False means the deadline passed or poll failed.
bool Child::pumpUntil(Clock::time_point deadline, const std::function<bool()>& done) {
  NoSigpipe quiet;
  while (out_ >= 0 || err_ >= 0) {
    if (done()) return true;
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (in_ >= 0) fds.push_back({in_, POLLOUT, 0});
    if (Clock::now() >= deadline) return false;
    int ready = ::poll(fds.data(), fds.size(), msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_) {
        ssize_t n = ::write(in_, input_.data() + written_, input_.size() - written_);
        if (n > 0) written_ += static_cast<size_t>(n);
        // A reader that is gone (EPIPE) or all input written: nothing more to feed.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == input_.size()) closeInput();
        continue;
      }
      char buffer[65536];
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == out_ ? outcome_.out : outcome_.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(p.fd);
        (p.fd == out_ ? out_ : err_) = -1;
      }
    }
  }
  return true;
}

// With output "ab\ncd\n" the first call returns "ab" and moves lineStart_ to 3, the next returns
// "cd". A last line without a newline is not returned.
std::optional<std::string> Child::readLine(Millis timeout) {
  pumpUntil(Clock::now() + timeout, [&] { return outcome_.out.find('\n', lineStart_) != std::string::npos; });
  size_t newline = outcome_.out.find('\n', lineStart_);
  if (newline == std::string::npos) return std::nullopt;
  std::string line = outcome_.out.substr(lineStart_, newline - lineStart_);
  lineStart_ = newline + 1;
  return line;
}

// One deadline covers both the output and the exit. On a timeout the child is left running, for
// the caller to finish.
Outcome Child::wait(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  if (!pump(timeout)) {
    outcome_.timedOut = true;
    return outcome_;
  }
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      outcome_.timedOut = true;
      return outcome_;
    }
    ::usleep(10000);
  }
  return outcome_;
}

// The pump has a limit because a descendant outside the group can keep the pipes open after the
// child is dead.
Outcome Child::finish() {
  kill(SIGKILL);
  closeInput();
  pump(std::chrono::seconds(5));
  reap(true);
  return outcome_;
}

Outcome Child::stop(Millis grace) {
  kill(SIGTERM);
  closeInput();
  wait(grace);
  // Called directly because Child::kill does nothing once the child is reaped, while other members
  // of its group may live on.
  if (group_) ::kill(-pid_, SIGKILL);
  return finish();
}

Outcome run(const Command& command, Millis timeout) {
  Child child(command);
  Outcome outcome = child.wait(timeout);
  if (!outcome.timedOut) return outcome;
  outcome = child.finish();
  outcome.timedOut = true;
  return outcome;
}

}  // namespace testsupport
