/*
 * Opens a pseudo-terminal pair, starts a program on the slave end and gathers what it writes from
 * the master end. Output moves only inside drain(), which appends it to output_; expect(), wait()
 * and transcript() all read through it. A program that fills the terminal's buffer therefore goes
 * on only while one of these runs.
 */
#include "Pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time-out as "wait for ever".
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Pty::Pty() {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    master_ = slave_ = -1;
    return;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

pid_t Pty::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> envTexts = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  envTexts.insert(envTexts.end(), env.begin(), env.end());
  // Both arrays are filled before fork(), so the child makes nothing but system calls before
  // execve(). They point into argv and envTexts, which must stay unchanged until then.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envTexts) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    // The copies do not take over the close-on-exec flag set in the constructor: streams 0 to 2
    // survive execve() while master_ and slave_ are closed by it.
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
    ::execve(args[0], args.data(), envp.data());
    // _exit() keeps the child from running the test's exit handlers and flushing its copied
    // buffers.
    _exit(127);
  }
  // Only the latest child is remembered for the destructor; an earlier one has to be waited for by
  // its pid.
  child_ = pid;
  return pid;
}

bool Pty::drain(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  // EIO: every writer of the terminal is gone.
  if (n <= 0) return false;
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

bool Pty::expect(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The search covers everything since the Pty was made, so text that an earlier prompt already
  // showed satisfies a later call at once.
  while (output_.find(text) == std::string::npos) {
    if (msLeft(deadline) == 0) return false;
    drain(msLeft(deadline));
  }
  return true;
}

void Pty::type(const std::string& keys) {
  ssize_t ignored = ::write(master_, keys.data(), keys.size());
  (void)ignored;
}

int Pty::wait(pid_t pid, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // The child's last output may still sit in the terminal: read on until 50 ms bring nothing
    // new.
    if (r == pid) {
      while (drain(50)) {
      }
      if (pid == child_) child_ = -1;
      // An exit with 3 gives 3, an end by SIGTERM (15) gives 1015.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    if (msLeft(deadline) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      if (pid == child_) child_ = -1;
      return -1;
    }
    // This is also the pause between two waitpid() calls, 50 ms at most.
    drain(std::min(50, msLeft(deadline)));
  }
}

const std::string& Pty::transcript() {
  while (drain(0)) {
  }
  return output_;
}

bool Pty::echoing() const {
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}
