/*
 * Writes, reads and measures files for tests with plain POSIX calls. The writing functions report
 * a failure by throwing through fail(), while the reading ones return an empty or special value,
 * so a test may ask for a file that is not there. writeFile() makes the folders above its file;
 * writeAt() needs them to exist.
 */
#include "TestFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Sys.h"

namespace testsupport {
namespace {

// The reason comes from errno, so call this straight after the failing call, before another one
// changes it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + sys::errorText(errno));
}

// pwrite() may take less than it is given. With 10 bytes for offset 100 and 4 taken, the next
// round writes the other 6 at 104.
void writeAllAt(int fd, const std::string& text, off_t offset, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = sys::retry(
        [&] { return ::pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done)); });
    // Zero counts as a failure too; going on after it could loop for ever.
    if (n <= 0) fail("write", path);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void makeParents(const std::string& path) {
  // Starting at 1 skips the root's slash: "/tmp/a/f" makes /tmp, then /tmp/a, and leaves f alone.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("make the folder", dir);
  }
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  makeParents(path);
  // The umask can take bits out of mode here; the fchmod() below sets it exactly.
  sys::Fd fd = sys::openFd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) fail("create", path);
  writeAllAt(fd.get(), text, 0, path);
  // An existing file keeps its mode through open: set it either way.
  if (::fchmod(fd.get(), mode) != 0) fail("set the mode of", path);
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

void writeAt(const std::string& path, std::uint64_t offset, const std::string& text) {
  // Without O_TRUNC the bytes outside the written range stay as they are.
  sys::Fd fd = sys::openFd(path, O_WRONLY | O_CREAT);
  if (!fd) fail("open", path);
  writeAllAt(fd.get(), text, static_cast<off_t>(offset), path);
}

std::optional<std::string> readFileIf(const std::string& path) {
  sys::Fd fd = sys::openFd(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = sys::retry([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    // An error midway drops what was read so far, so a caller never takes a part for the whole.
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

// An empty file and an unreadable one look the same here; readFileIf() tells them apart.
std::string readFile(const std::string& path) { return readFileIf(path).value_or(""); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and an empty text gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
