#include "FuzzSupport.h"

#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Directory.h"
#include "config/Accounts.h"
#include "config/Config.h"
#include "core/Files.h"
#include "core/String.h"
#include "store/Store.h"

namespace fuzz {
namespace {

std::string removeAtExit;

void removeInstallation() {
  if (!removeAtExit.empty()) removeTree(removeAtExit);
}

void emptyDirectory(const std::string& dir) {
  for (const auto& name : sys::entriesOf(dir)) removeTree(dir + "/" + name);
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
  // In memory where the machine offers it: on a disc mounted with discard
  // every truncated or removed file waits for the device, and each input
  // removes a few.
  std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/ardfuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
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

  std::string config = "logDir=" + path("log") + "\nspoolDir=" + path("spool") + "\nprojectsDir=" + path("projects") +
                       "\nexportDir=" + path("export") + "\nsupportForm=off\nlogLevel=0\n";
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
  // Truncating a file waits for the disk's discard on some file systems:
  // only an input that changed the accounts pays for their restore.
  if (readWholeFile(path("conf/accounts")) != accounts_) writeFile(path("conf/accounts"), accounts_);
  // Kept, the replaced stores would grow the heap with every input, and
  // libFuzzer then looks for a leak after each one.
  rebuildStore();
  discardReplacedStores();
}

}  // namespace fuzz

// Every new password hash of the targets (accounts made and changed, the
// administrator password, the installation's own account) is made with the
// system's method as the daemon makes it, but at that method's lowest cost:
// at the default cost one hash takes longer than a hundred whole inputs.
extern "C" char* crypt_gensalt_rn(const char* prefix, unsigned long count, const char* rbytes, int nrbytes,
                                  char* output, int outputSize) {
  using Real = char* (*)(const char*, unsigned long, const char*, int, char*, int);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "crypt_gensalt_rn"));
  if (!real) {
    std::fprintf(stderr, "crypt_gensalt_rn not found\n");
    std::abort();
  }
  bool yescrypt = !prefix || std::strcmp(prefix, "$y$") == 0;
  return real(prefix, yescrypt && count == 0 ? 1 : count, rbytes, nrbytes, output, outputSize);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The vtables that both a weak placeholder's object and the real class's
// object carry (see CMakeLists.txt) are the same table twice, not two
// meanings of one name.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }
#endif
#endif
