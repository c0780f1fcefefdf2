/*
 * Builds a temporary folder tree and points the process's environment at it, so that code taking
 * its locations from the environment works inside the tree. The constructor clears the whole list
 * of location variables before it sets its own, and the destructor clears the same list again. The
 * destructor's body runs before the tree_ member is destroyed, so the variables are gone before
 * the folders are.
 */
#include "DaemonTree.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace testsupport {
namespace {

// A variable the constructor sets must be in this list too, or it outlives the object.
// ARDENTIS_MAIL_PROGRAM and ARDSIM_DIR are cleared but not set here.
const char* const kLocations[] = {"ARDserverConfig",
                                  "BINDIR",
                                  "TOOLSDIR",
                                  "EXPORTDIR",
                                  "HTTPDIR",
                                  "LOGDIR",
                                  "PROJECTSDIR",
                                  "SPOOLDIR",
                                  "ARDENTIS_ETC_ROOT",
                                  "ARDENTIS_DEV_ROOT",
                                  "ARDENTIS_PROC_ROOT",
                                  "ARDENTIS_MAIL_PROGRAM",
                                  "ARDSIM_DIR"};

const std::pair<const char*, const char*> kRoots[] = {
    {"etc", "ARDENTIS_ETC_ROOT"}, {"dev", "ARDENTIS_DEV_ROOT"}, {"proc", "ARDENTIS_PROC_ROOT"}};

void unsetLocations() {
  for (const char* name : kLocations) ::unsetenv(name);
}

}  // namespace

DaemonTree::DaemonTree(const std::string& prefix, std::initializer_list<const char*> roots) : tree_(prefix) {
  tree_.makeDirs({"conf", "log", "spool", "projects", "export", "http", "bin", "tools"});
  unsetLocations();
  ::setenv("ARDserverConfig", configFile().c_str(), 1);
  const std::pair<const char*, const char*> folders[] = {
      {"LOGDIR", "log"},   {"SPOOLDIR", "spool"}, {"PROJECTSDIR", "projects"}, {"EXPORTDIR", "export"},
      {"HTTPDIR", "http"}, {"BINDIR", "bin"},     {"TOOLSDIR", "tools"}};
  for (const auto& [name, folder] : folders) ::setenv(name, path(folder).c_str(), 1);
  for (const char* root : roots) {
    // The string_view makes == compare the text; two const char* would compare addresses.
    const auto* known = std::find_if(std::begin(kRoots), std::end(kRoots),
                                     [&](const auto& r) { return std::string_view(r.first) == root; });
    if (known == std::end(kRoots)) throw std::invalid_argument(std::string("no platform root ") + root);
    tree_.makeDirs({root});
    ::setenv(known->second, path(root).c_str(), 1);
  }
  if (std::getenv("ARD_KEEP_TEST_DIRS")) tree_.keep();
}

DaemonTree::~DaemonTree() { unsetLocations(); }

}  // namespace testsupport
