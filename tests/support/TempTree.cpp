/*
 * Makes a uniquely named folder below /tmp, fills it with subfolders on request and removes it
 * recursively at the end.
 */
#include "TempTree.h"

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "TestFiles.h"
#include "common/Directory.h"
#include "common/Sys.h"

namespace testsupport {

TempTree::TempTree(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp() replaces the XXXXXX in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + sys::errorText(errno));
  path_ = pattern;
}

TempTree::~TempTree() {
  if (!keep_) removeTree(path_);
}

void TempTree::makeDirs(std::initializer_list<const char*> relative) const {
  for (const char* dir : relative) {
    std::string full = *this / dir;
    // Makes only the folders above the last one: for "a/b" this makes a, and the mkdir() below
    // makes b. A folder that is there already is accepted by both.
    makeParents(full);
    if (::mkdir(full.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot make " + full + ": " + sys::errorText(errno));
  }
}

void removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  // The entries go first, because rmdir() removes only an empty folder.
  for (const std::string& name : sys::entriesOf(path)) removeTree(path + "/" + name);
  ::rmdir(path.c_str());
}

}  // namespace testsupport
