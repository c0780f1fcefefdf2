// System-call helpers of the lab programs (the EINTR loop and the
// descriptor holder are common/Sys.h's); output is written unbuffered so
// that stdout and stderr lines reach a merged pipe in the order they were
// printed.
#pragma once

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/Sys.h"

namespace sim {

// The EINTR loop, the descriptor holder and open(2) with O_CLOEXEC are the
// tree's common ones.
using sys::errorText;
using sys::Fd;
using sys::openFd;
using sys::retry;

// A failed system call: the message names the call and the object, err is
// the errno value.
class SysError : public std::runtime_error {
 public:
  SysError(const std::string& what, int err);
  int err() const { return err_; }

 private:
  int err_;
};

// A failure with a message meant for the user; the program prints it and
// exits with a non-zero status.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes every byte; throws SysError naming what on failure.
void writeAll(int fd, const void* data, size_t size, const char* what);
// pwrite(2) of every byte at offset.
void pwriteAll(int fd, const void* data, size_t size, uint64_t offset, const char* what);
// Reads until size bytes or end of input; returns the count.
size_t readFull(int fd, void* data, size_t size);
// pread(2) until size bytes or end of file; returns the count.
size_t preadFull(int fd, void* data, size_t size, uint64_t offset);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Unbuffered output to standard output and standard error. A closed
// reader never kills the program here (EPIPE is ignored), because the
// lab state must still be left consistent.
void out(std::string_view text);
void err(std::string_view text);
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void errf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whole-file helpers. readFile throws SysError; readFileIf returns false
// when the file does not exist or cannot be read.
std::string readFile(const std::string& path);
bool readFileIf(const std::string& path, std::string& content);
// Writes a small file by temporary file and rename, so readers see the old
// or the new content, never a mix.
void writeFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0644);

bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Size of a file in bytes; -1 when it cannot be examined.
int64_t fileSize(const std::string& path);
// Modification time in nanoseconds since the epoch; -1 when unknown.
int64_t modificationTime(const std::string& path);
void makeDirs(const std::string& path, mode_t mode = 0755);
// Removes a directory tree (no symbolic link is followed).
void removeTree(const std::string& path);
std::vector<std::string> listDirectory(const std::string& path);
// Canonical absolute path, or empty when it cannot be resolved.
std::string realPath(const std::string& path);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);

void sleepSeconds(double seconds);
// Sleeps until a signal ends the program; the "hang" of a stuck drive.
[[noreturn]] void sleepForever();

// Waits until fd is readable or at end of input.
void waitReadable(int fd);

// Copies a file's bytes (clone when the file system can) into dst.
void copyFileContent(int src, int dst, uint64_t size);

// A child program whose standard output comes back through a pipe; its
// standard error is shared with ours. Started without a shell. The
// destructor ends (SIGTERM) and reaps a child that was not waited for.
class Child {
 public:
  // argv[0] is looked up in PATH; throws SysError when it cannot start.
  explicit Child(const std::vector<std::string>& argv);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int output() const { return out_.get(); }
  // Exit status (0..255), or 1000 + signal number.
  int wait();

 private:
  pid_t pid_ = -1;
  Fd out_;
  bool waited_ = false;
  int status_ = -1;
};

}  // namespace sim
