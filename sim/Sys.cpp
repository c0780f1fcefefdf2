/*
 * Wraps system calls for files, output, waiting and child programs, so that partial transfers and
 * interrupted calls are handled in one place. The read and write loops at the top serve the file
 * helpers further down, and the four output functions share emit, which goes straight to the
 * descriptor. Failed writes, creations, renames and removals of files throw SysError with the
 * errno value, while the stat queries answer through their return value. Child ties a spawned
 * process to the pipe that carries its output.
 */
#include "Sys.h"

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

extern char** environ;
#include <memory>

#include "common/Directory.h"

namespace sim {

SysError::SysError(const std::string& what, int err) : std::runtime_error(what + ": " + errorText(err)), err_(err) {}

void writeAll(int fd, const void* data, size_t size, const char* what) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = retry([&] { return ::write(fd, p, size); });
    if (n < 0) throw SysError(what, errno);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void pwriteAll(int fd, const void* data, size_t size, uint64_t offset, const char* what) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = retry([&] { return ::pwrite(fd, p, size, static_cast<off_t>(offset)); });
    if (n < 0) throw SysError(what, errno);
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// A read error ends the loop just as end of input does, so a short count can mean either.
size_t readFull(int fd, void* data, size_t size) {
  auto p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = retry([&] { return ::read(fd, p + done, size - done); });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Leaves the descriptor's own file position alone, so it can be mixed with sequential reads.
size_t preadFull(int fd, void* data, size_t size, uint64_t offset) {
  auto p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = retry([&] { return ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done)); });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Formats into a stack buffer first and repeats into an exact-size string only if that was too
// small. The first pass works on a copy because vsnprintf uses up its va_list and the second pass
// needs ap intact. A result of 511 characters still fits; 512 takes the second pass with a
// 513-byte buffer, whose terminator is then cut off.
static std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

static void emit(int fd, std::string_view text) {
  const char* p = text.data();
  size_t size = text.size();
  while (size > 0) {
    ssize_t n = retry([&] { return ::write(fd, p, size); });
    if (n <= 0) return;  // reader gone: nothing more to tell anyone
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void out(std::string_view text) { emit(1, text); }
void err(std::string_view text) { emit(2, text); }

void outf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit(1, s);
}

void errf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit(2, s);
}

// Reads to end of file instead of asking for the size first, so it also works where stat reports
// no useful size, as with pipes.
std::string readFile(const std::string& path) {
  Fd fd = openFd(path, O_RDONLY);
  if (!fd) throw SysError("cannot open " + path, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = retry([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) throw SysError("cannot read " + path, errno);
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

// On failure content keeps its former value, because the assignment happens only after readFile
// has returned.
bool readFileIf(const std::string& path, std::string& content) {
  try {
    content = readFile(path);
    return true;
  } catch (const SysError&) {
    return false;
  }
}

// The temporary file lies beside the target, since rename cannot cross file systems; the process
// id keeps concurrent programs from sharing one. The inner block ends the descriptor's scope
// before the rename.
void writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    Fd fd = openFd(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd) throw SysError("cannot create " + tmp, errno);
    try {
      writeAll(fd.get(), content.data(), content.size(), tmp.c_str());
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    throw SysError("cannot rename " + tmp, e);
  }
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t modificationTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Searching from pos + 1 skips the
// leading slash.
void makeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    partial = path.substr(0, next);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      throw SysError("cannot create " + partial, errno);
    pos = next;
  }
  // EEXIST was accepted above even if the existing entry is a plain file, so the result is checked
  // here.
  if (!isDirectory(path)) throw SysError("cannot create " + path, ENOTDIR);
}

// A missing path counts as already removed. lstat makes a symbolic link be unlinked itself, and
// children go before their directory because rmdir needs it empty.
void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : listDirectory(path)) removeTree(path + "/" + name);
    if (::rmdir(path.c_str()) != 0) throw SysError("cannot remove " + path, errno);
  } else if (::unlink(path.c_str()) != 0) {
    throw SysError("cannot remove " + path, errno);
  }
}

std::vector<std::string> listDirectory(const std::string& path) { return sys::entriesOf(path); }

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// Trailing slashes are dropped first: "/a/b/" gives "b". The root "/" gives an empty string.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/a/b/" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string dirName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

void sleepSeconds(double seconds) {
  if (seconds <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep stores the time left in ts, so a signal does not restart the full wait.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void sleepForever() {
  for (;;) ::pause();
}

void waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  retry([&] { return ::poll(&p, 1, -1); });
}

// Tries a clone, then an in-kernel copy, then a plain read and write loop that carries on from the
// bytes already done. The clone takes the whole source whatever size says, so size should be the
// source's full length. A source that ends early stops the copy without an error.
void copyFileContent(int src, int dst, uint64_t size) {
  if (size == 0) return;
  if (::ioctl(dst, FICLONE, src) == 0) return;
  uint64_t done = 0;
  while (done < size) {
    loff_t in = static_cast<loff_t>(done);
    loff_t outOff = static_cast<loff_t>(done);
    ssize_t n = retry([&] { return ::copy_file_range(src, &in, dst, &outOff, size - done, 0); });
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  // Fallback for file systems without in-kernel copying.
  std::vector<char> buf(1 << 20);
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    size_t got = preadFull(src, buf.data(), want, done);
    if (got == 0) break;
    pwriteAll(dst, buf.data(), got, done, "copy");
    done += got;
  }
}

// Both pipe ends are close-on-exec, so the child keeps only its standard output. Our write end
// goes away when the constructor returns; were it left open, a reader of output() would not see
// end of input after the child exits.
Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SysError("cannot create a pipe", errno);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the new standard output without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) throw SysError("unable to execute " + argv[0], rc);
  out_ = std::move(readEnd);
}

Child::~Child() {
  if (pid_ > 0 && !waited_) {
    // Closing the read end first keeps a child from staying blocked on a full pipe.
    out_.reset();
    ::kill(pid_, SIGTERM);
    wait();
  }
}

// The first call reaps the child and later calls return the stored status, as the process id may
// by then belong to another process. Exit code 3 gives 3 and SIGTERM (15) gives 1015; 256 means
// waitpid failed. Read output() to its end before calling, or a child facing a full pipe may never
// exit.
int Child::wait() {
  if (waited_) return status_;
  int st = 0;
  pid_t r = retry([&] { return ::waitpid(pid_, &st, 0); });
  waited_ = true;
  if (r != pid_)
    status_ = 256;
  else if (WIFEXITED(st))
    status_ = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    status_ = 1000 + WTERMSIG(st);
  else
    status_ = 257;
  return status_;
}

}  // namespace sim
