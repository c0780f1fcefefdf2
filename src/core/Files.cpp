/*
 * Wraps POSIX file calls for reading, replacing, listing and deleting files, and adds a wait and a
 * skip on an InputStream. Replacing goes through a temporary file and a rename. The tree functions
 * list a directory in full and then call themselves for its entries. They use lstat, so a symbolic
 * link is handled as itself, while pathExists() and isDirectory() use stat and follow it.
 */
#include "core/Files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/Directory.h"
#include "core/InputStream.h"
#include "core/Sys.h"

void makeParentDirs(const std::string& path) {
  // The search starts at 1 to pass over a leading "/": for "/a/b/c" it makes "/a", then "/a/b".
  for (size_t pos = path.find('/', 1); pos < 1024; pos = path.find('/', pos + 1))  // npos ends it too
    ::mkdir(path.substr(0, pos).c_str(), 0700);
}

int waitReadable(InputStream& stream, int seconds) {
  // Bytes already in the stream's buffer no longer show on the descriptor, so a wait there could
  // time out with data at hand.
  if (stream.hasBuffered()) return 1;
  return sys::waitFd(stream.fd(), false, seconds * 1000);
}

bool skipBytes(InputStream& stream, long long count) {
  char sink[16384];
  while (count > 0) {
    // Capping the read at what is left keeps the bytes after count in the stream: with full reads,
    // 40000 goes as 16384, 16384 and 7232.
    ssize_t n = stream.read(sink, static_cast<size_t>(std::min<long long>(count, sizeof sink)));
    if (n <= 0) return true;
    count -= n;
  }
  return false;
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  sys::Fd fd(sys::openFile(path.c_str(), O_RDONLY));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = sys::retry([&] { return ::read(fd.get(), buf, sizeof buf); });
    // An error midway drops the text read so far. An empty file gives an empty string, not
    // nullopt.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

bool namesParent(std::string_view name) {
  for (;;) {
    size_t slash = name.find('/');
    // With no slash left, substr takes the whole rest, so the last component is tested before the
    // loop ends.
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
  }
}

bool replaceFile(const std::string& path, const std::string& text, mode_t mode) {
  return replaceFileAs(path, text, mode, nullptr) == Replaced::kDone;
}

Replaced replaceFileAs(const std::string& path, const std::string& text, mode_t mode, const FileOwner* owner) {
  std::string temp = path + ".new";
  sys::Fd fd(sys::openFile(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!fd) return Replaced::kNoNewFile;
  struct stat old {};
  if (owner) {
    ::fchmod(fd.get(), mode);
    (void)sys::changeOwner(fd.get(), owner->uid, owner->gid);
  } else if (::stat(path.c_str(), &old) == 0) {
    // Keep the owner and mode of the file being replaced.
    (void)sys::changeOwner(fd.get(), old.st_uid, old.st_gid);
    ::fchmod(fd.get(), old.st_mode & 07777);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // with incomplete content.
  bool ok = sys::writeAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return Replaced::kFailed;
  }
  return Replaced::kDone;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool listDirectory(const std::string& dir, std::vector<std::string>& names) {
  std::optional<std::vector<std::string>> found = sys::directoryEntries(dir);
  if (!found) return false;
  names.insert(names.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  return true;
}

void walkTree(const std::string& path, const std::function<void(const std::string&, const struct stat&)>& visit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  visit(path, st);
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  // The result is ignored: a directory that cannot be read has been visited itself, just without
  // entries.
  listDirectory(path, names);
  for (const auto& name : names) walkTree(path + "/" + name, visit);
}

bool removeTree(const std::string& path, const std::function<void()>& beforeEach) {
  struct stat st {};
  // A path that is already gone counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  bool ok = true;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    listDirectory(path, names);
    // The call stands left of && so that the remaining entries are still deleted after one has
    // failed.
    for (const auto& name : names) ok = removeTree(path + "/" + name, beforeEach) && ok;
    if (beforeEach) beforeEach();
    ok = ::rmdir(path.c_str()) == 0 && ok;
  } else {
    if (beforeEach) beforeEach();
    ok = ::unlink(path.c_str()) == 0;
  }
  return ok;
}
