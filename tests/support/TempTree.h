// A temporary folder per test or fixture: made below /tmp with a name that
// tells which tests left it (prefix-XXXXXX), removed with everything in it
// when the object goes, unless keep() was called (to look at it after a
// failure).
//
//   testsupport::TempTree tree("ardconfig");
//   testsupport::writeFile(tree / "conf/config", "logLevel=5\n");
#pragma once

#include <string>

namespace testsupport {

class TempTree {
 public:
  // Throws std::runtime_error when the folder cannot be made.
  explicit TempTree(const std::string& prefix = "ardtest");
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
  // Makes each of the folders (relative, "a/b" makes both) below the tree.
  void makeDirs(std::initializer_list<const char*> relative) const;
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// Removes path and everything below it without following a link, opening
// folders the test closed to itself first; missing paths are fine.
void removeTree(const std::string& path);

}  // namespace testsupport
