// A throw-away installation for the daemon's unit tests: a temporary tree
// with the folders the configuration's defaults name (conf, log, spool,
// projects, export, http, bin, tools) and the platform roots asked for,
// and the environment variables that point the daemon at them while the
// object lives. Every variable the daemon takes a location from is unset
// first and again at the end, so that no test inherits another's. The tree
// is kept when ARD_KEEP_TEST_DIRS is set, for a look after a failure.
//
//   testsupport::DaemonTree tree("ardconfig", {"etc", "dev"});
//   testsupport::writeFile(tree.configFile(), "logLevel=5\n");
//
// Changes the process's environment: one per test, on the test's thread.
#pragma once

#include <initializer_list>
#include <string>

#include "TempTree.h"

namespace testsupport {

class DaemonTree {
 public:
  // roots: any of "etc", "dev" and "proc", made as folders and named by
  // ARDENTIS_ETC_ROOT, ARDENTIS_DEV_ROOT and ARDENTIS_PROC_ROOT.
  explicit DaemonTree(const std::string& prefix, std::initializer_list<const char*> roots = {});
  ~DaemonTree();
  DaemonTree(const DaemonTree&) = delete;
  DaemonTree& operator=(const DaemonTree&) = delete;

  const std::string& root() const { return tree_.path(); }
  std::string path(const std::string& relative) const { return tree_ / relative; }
  // ARDserverConfig: conf/config.
  std::string configFile() const { return path("conf/config"); }

 private:
  TempTree tree_;
};

}  // namespace testsupport
