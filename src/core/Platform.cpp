/*
 * Rewrites system paths by trying three prefixes in turn, where an empty result from mapBelow
 * means no match. The roots are read from the environment on every call and not cached.
 */
#include "core/Platform.h"

#include <cstdlib>

namespace platform {
namespace {

std::string root(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // A variable set to an empty string counts as unset.
  std::string r = (value && *value) ? value : fallback;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string mapBelow(const std::string& p, const std::string& prefix, const std::string& newRoot) {
  if (p == prefix) return newRoot;
  // The slash in the comparison keeps "/device" from matching "/dev"; with the root "/tmp/d",
  // "/dev/sr0" becomes "/tmp/d" + "/sr0".
  if (p.compare(0, prefix.size() + 1, prefix + "/") == 0) return newRoot + p.substr(prefix.size());
  return {};
}

}  // namespace

std::string devRoot() { return root("ARDENTIS_DEV_ROOT", "/dev"); }
std::string procRoot() { return root("ARDENTIS_PROC_ROOT", "/proc"); }
std::string etcRoot() { return root("ARDENTIS_ETC_ROOT", "/etc"); }

std::string path(const std::string& systemPath) {
  for (auto [prefix, r] :
       {std::pair{"/dev", devRoot()}, std::pair{"/proc", procRoot()}, std::pair{"/etc", etcRoot()}}) {
    std::string mapped = mapBelow(systemPath, prefix, r);
    if (!mapped.empty()) return mapped;
  }
  return systemPath;
}

std::string bindAddress() {
  const char* value = std::getenv("ARDENTIS_BIND_ADDRESS");
  return (value && *value) ? value : "0.0.0.0";
}

}  // namespace platform
