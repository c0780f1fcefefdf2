#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <csignal>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Files.h"
#include "core/String.h"
#include "daemon/Accounts.h"
#include "store/Store.h"

namespace fuzz {
namespace {

std::string removeAtExit;

void removeInstallation() {
  if (!removeAtExit.empty()) removeTree(removeAtExit);
}

void emptyDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) removeTree(dir + "/" + name);
}

const char* const kDataDirs[] = {"spool", "projects", "export", "log"};

}  // namespace

void fail(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void writeFile(const std::string& path, std::string_view bytes) {
  sys::Fd fd(sys::openFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd || !sys::writeAll(fd.get(), bytes.data(), bytes.size())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

sys::Fd memoryFile(std::string_view bytes) {
  sys::Fd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
  if (!fd || !sys::writeAll(fd.get(), bytes.data(), bytes.size()) || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    std::perror("memfd");
    std::abort();
  }
  return fd;
}

Installation& Installation::get() {
  static Installation installation;
  return installation;
}

Installation::Installation() {
  char pattern[] = "/tmp/ardfuzz-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = pattern;
  removeAtExit = root_;
  std::atexit(removeInstallation);
  for (const char* dir : {"conf", "log", "spool", "projects", "export", "http", "bin", "tools", "etc", "dev", "lab"})
    ::mkdir(path(dir).c_str(), 0755);
  writeFile(path("etc/passwd"), "root:x:0:0:root:/root:/bin/sh\nburner:x:1500:1500::/home/burner:/bin/sh\n");
  writeFile(path("etc/group"), "root:x:0:\ncdrom:x:24:burner\nburner:x:1500:\n");

  // Every default the daemon derives from the environment points into the
  // tree; no drive, no tool and no mail program of the machine is used.
  ::setenv("ARDserverConfig", path("conf/config").c_str(), 1);
  ::setenv("LOGDIR", path("log").c_str(), 1);
  ::setenv("SPOOLDIR", path("spool").c_str(), 1);
  ::setenv("PROJECTSDIR", path("projects").c_str(), 1);
  ::setenv("EXPORTDIR", path("export").c_str(), 1);
  ::setenv("HTTPDIR", path("http").c_str(), 1);
  ::setenv("BINDIR", path("bin").c_str(), 1);
  ::setenv("TOOLSDIR", path("tools").c_str(), 1);
  ::setenv("ARDENTIS_ETC_ROOT", path("etc").c_str(), 1);
  ::setenv("ARDENTIS_DEV_ROOT", path("dev").c_str(), 1);
  ::setenv("ARDENTIS_PROC_ROOT", path("dev").c_str(), 1);
  ::setenv("ARDSIM_DIR", path("lab").c_str(), 1);
  ::setenv("ARDENTIS_MAIL_PROGRAM", "/bin/false", 1);

  std::string config = "logDir=" + path("log") + "\nspoolDir=" + path("spool") + "\nprojectsDir=" +
                       path("projects") + "\nexportDir=" + path("export") + "\nsupportForm=off\nlogLevel=0\n";
  writeFile(path("conf/config"), config);
  // The daemon only counts SIGPIPE; a write to a gone reader fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  accounts_ = "burner:" + Accounts::hashPassword("secret").str() + ":burner@example.org\n";
  writeFile(path("conf/accounts"), accounts_);
  writeFile(path("conf/greeting"), "Fuzzing.\n");
  Config::load(String());
  setAccounts(std::make_unique<Accounts>(path("conf/accounts")));
  rebuildStore();
}

void Installation::resetData() {
  for (const char* dir : kDataDirs) emptyDirectory(path(dir));
  writeFile(path("conf/accounts"), accounts_);
  rebuildStore();
}

}  // namespace fuzz

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The vtables that both a weak placeholder's object and the real class's
// object carry (see CMakeLists.txt) are the same table twice, not two
// meanings of one name.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }
#endif
#endif
