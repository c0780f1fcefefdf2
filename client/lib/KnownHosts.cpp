/*
 * Keeps server fingerprints in a plain text file that grows by appending. Nothing is held in
 * memory but the path: lookup and remember both open the file anew, so a line just appended is
 * seen by the next lookup.
 */
#include "KnownHosts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Reply.h"
#include "Wait.h"

namespace ardclient {

std::string KnownHosts::defaultPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the home folder is tried
  // instead.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home && *home) {
      base = home;
    } else if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
      base = pw->pw_dir;
    }
    if (base.empty()) return "";
    base += "/.config";
  }
  return base + "/ardburn/known_hosts";
}

std::optional<std::string> KnownHosts::lookup(const std::string& host, const std::string& port) const {
  std::ifstream in(path_);
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string h, p, fingerprint;
    // Skips blank lines, comments and lines with fewer than three words; h is not empty once the
    // reads succeed, so h[0] exists.
    if (!(words >> h >> p >> fingerprint) || h[0] == '#') continue;
    if (h == host && p == port) found = fingerprint;
  }
  return found;
}

void KnownHosts::remember(const std::string& host, const std::string& port, const std::string& fingerprint) const {
  // A bare file name or a file right under "/" needs no folder. Results of mkdir are not checked:
  // existing folders fail harmlessly, and a folder that could not be made shows up when the file
  // is opened.
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Each missing folder on the way, the last one private.
    for (size_t at = path_.find('/', 1); at != std::string::npos && at <= slash; at = path_.find('/', at + 1))
      ::mkdir(path_.substr(0, at).c_str(), 0700);
  }
  sys::Fd fd = sys::openFd(path_, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) throw LocalError("cannot remember the certificate in " + path_ + ": " + std::strerror(errno));
  std::string line = host + " " + port + " " + fingerprint + "\n";
  ssize_t n = retry([&] { return ::write(fd.get(), line.data(), line.size()); });
  int err = errno;
  if (n != static_cast<ssize_t>(line.size()))
    throw LocalError("cannot remember the certificate in " + path_ + ": " + std::strerror(err));
}

}  // namespace ardclient
