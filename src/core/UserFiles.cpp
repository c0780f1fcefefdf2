#include "core/UserFiles.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace userFiles {

namespace {

// How long the child may take: a path on a file system that hangs must not
// hold the connection.
constexpr int kChildMs = 10000;

enum Outcome : int { kOpened = 0, kNotAbsolute, kCannotOpen, kNotPlain, kCannotReopen, kChanged, kCannotDrop };

const char* describe(int outcome) {
  switch (outcome) {
    case kNotAbsolute: return "not an absolute path";
    case kCannotOpen: return "cannot be opened by the user (or has a link on the way)";
    case kNotPlain: return "not a plain file";
    case kCannotReopen: return "cannot be read by the user";
    case kChanged: return "changed while it was opened";
    case kCannotDrop: return "the user's rights cannot be taken";
    default: return "cannot be opened";
  }
}

// Only system calls and plain memory: runs between fork and _exit too.
int openPlain(const char* path, int& outcome) {
  if (path[0] != '/') {
    outcome = kNotAbsolute;
    return -1;
  }
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int where = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
  // A kernel (or a sandbox) without openat2: the last component at least.
  if (where < 0 && (errno == ENOSYS || errno == EPERM)) where = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (where < 0) {
    outcome = kCannotOpen;
    return -1;
  }
  struct stat st {};
  if (::fstat(where, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(where);
    outcome = kNotPlain;
    return -1;
  }
  // Opened again through the descriptor, with the rights of now: the same
  // file, whatever has happened to its name meanwhile.
  char self[32] = "/proc/self/fd/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(where); n == 0 || v > 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = std::strlen(self);
  while (n > 0) self[at++] = digits[--n];
  self[at] = '\0';
  int fd = ::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat now {};
  bool same = fd >= 0 && ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  ::close(where);
  if (!same) {
    if (fd >= 0) ::close(fd);
    outcome = fd < 0 ? kCannotReopen : kChanged;
    return -1;
  }
  outcome = kOpened;
  return fd;
}

// Raw calls: they change only the calling thread, which in the child is
// all there is (the library's wrappers would signal threads that are not
// there).
bool dropTo(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
#ifdef SYS_setresuid32
  return ::syscall(SYS_setgroups32, groups.size(), groups.data()) == 0 &&
         ::syscall(SYS_setresgid32, gid, gid, gid) == 0 && ::syscall(SYS_setresuid32, uid, uid, uid) == 0;
#else
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0 && ::syscall(SYS_setresgid, gid, gid, gid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
#endif
}

void sendResult(int socket, int outcome, int fd) {
  iovec io{&outcome, sizeof outcome};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  (void)!::sendmsg(socket, &msg, MSG_NOSIGNAL);
}

// The outcome and the descriptor the child sent; kCannotDrop when nothing
// came in time.
int receiveResult(int socket, sys::Fd& fd) {
  pollfd p{socket, POLLIN, 0};
  if (sys::retry([&] { return ::poll(&p, 1, kChildMs); }) <= 0) return kCannotDrop;
  int outcome = kCannotDrop;
  iovec io{&outcome, sizeof outcome};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (sys::retry([&] { return ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC); }) != sizeof outcome) return kCannotDrop;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c), sizeof(int));
      fd.reset(received);
    }
  }
  if (outcome == kOpened && !fd) return kCannotDrop;
  return outcome;
}

}  // namespace

sys::Fd openOwn(const std::string& path, std::string& why) {
  int outcome = kCannotOpen;
  sys::Fd fd(openPlain(path.c_str(), outcome));
  if (!fd) why = describe(outcome);
  return fd;
}

sys::Fd openAs(uid_t uid, const std::string& path, std::string& why) {
  if (uid == ::geteuid()) return openOwn(path, why);
  if (::geteuid() != 0) {
    why = "the daemon cannot take another user's rights";
    return sys::Fd();
  }
  // Everything the child needs, looked up before it exists.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{}, *found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    why = "the user is not known";
    return sys::Fd();
  }
  gid_t gid = entry.pw_gid;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count));
  groups.resize(static_cast<size_t>(count));

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    why = "no socket pair";
    return sys::Fd();
  }
  sys::Fd ours(pair[0]), theirs(pair[1]);
  // No handler of the daemon's may run in the child.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    int outcome = kCannotDrop;
    int fd = -1;
    if (dropTo(uid, gid, groups)) fd = openPlain(path.c_str(), outcome);
    sendResult(theirs.get(), outcome, fd);
    _exit(0);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    why = "cannot start a process";
    return sys::Fd();
  }
  theirs.reset();
  sys::Fd fd;
  int outcome = receiveResult(ours.get(), fd);
  if (outcome == kCannotDrop) ::kill(pid, SIGKILL);
  int status = 0;
  sys::retry([&] { return ::waitpid(pid, &status, 0); });
  if (outcome != kOpened) {
    fd.reset();
    why = describe(outcome);
  }
  return fd;
}

}  // namespace userFiles
