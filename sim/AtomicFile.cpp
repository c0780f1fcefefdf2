#include "AtomicFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

std::string tempPrefix(const std::string& target) { return dirName(target) + "/." + baseName(target) + "."; }

}  // namespace

AtomicFile::AtomicFile(std::string target, bool keepOld) : target_(std::move(target)) {
  std::string dir = dirName(target_);
  if (pathExists("/proc/self/fd")) fd_ = openFd(dir, O_TMPFILE | O_RDWR, 0644);
  if (!fd_) {
    tempPath_ = tempPrefix(target_) + "tmp." + std::to_string(::getpid());
    fd_ = openFd(tempPath_, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (!fd_) throw SysError("cannot create " + tempPath_, errno);
  }
  if (keepOld) {
    Fd old = openFd(target_, O_RDONLY);
    if (old) {
      struct stat st;
      if (::fstat(old.get(), &st) == 0) copyFileContent(old.get(), fd_.get(), static_cast<uint64_t>(st.st_size));
    }
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
}

void AtomicFile::write(uint64_t offset, const void* data, size_t size) {
  pwriteAll(fd_.get(), data, size, offset, target_.c_str());
}

void AtomicFile::flipByte(uint64_t offset) {
  unsigned char b = 0;
  preadFull(fd_.get(), &b, 1, offset);
  b ^= 0xFF;
  write(offset, &b, 1);
}

void AtomicFile::truncate(uint64_t size) {
  if (retry([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); }) != 0)
    throw SysError("cannot resize " + target_, errno);
}

uint64_t AtomicFile::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void AtomicFile::commit() {
  struct stat old;
  if (::stat(target_.c_str(), &old) == 0) {
    ::fchmod(fd_.get(), old.st_mode & 07777);
    if (::fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
      // Not the owner: the file keeps ours, which the next owner change fixes.
    }
  }
  std::string staged = tempPath_;
  if (staged.empty()) {
    staged = tempPrefix(target_) + "new." + std::to_string(::getpid());
    ::unlink(staged.c_str());
    std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) != 0)
      throw SysError("cannot store " + target_, errno);
  }
  // An exchange is just as atomic for readers, and unlike a rename over the
  // old file it does not make the file system start writing the new disc
  // out at once (which a real drive's write would not cost either).
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(staged.c_str());
  } else if (::rename(staged.c_str(), target_.c_str()) != 0) {
    int e = errno;
    ::unlink(staged.c_str());
    throw SysError("cannot replace " + target_, e);
  }
  committed_ = true;
}

void removeStaleTemporaries(const std::string& target) {
  std::string prefix = "." + baseName(target) + ".";
  std::string dir = dirName(target);
  for (const std::string& name : listDirectory(dir))
    if (name.compare(0, prefix.size(), prefix) == 0) ::unlink((dir + "/" + name).c_str());
}

}  // namespace sim
