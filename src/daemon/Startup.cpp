/*
 * Chooses the program's role from its name and arguments (password tool, printed text, probe,
 * configuration check or daemon) and carries it out. For the daemon, runDaemon keeps a strict
 * order: signals are blocked before any thread exists, the fork comes before the signal thread,
 * and the pid file, log files and listening socket are made before dropRights gives up root. Then
 * the log opens, startServers reloads the configuration and builds what depends on it, and
 * acceptForEver gives each connection a thread. checkConfiguration goes through the same drop and
 * reload but serves nothing.
 */
#include "daemon/Startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Accounts.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/Socket.h"
#include "core/StringBuffer.h"
#include "core/Sys.h"
#include "core/Thread.h"
#include "daemon/ARDserver.h"
#include "daemon/PasswordTools.h"
#include "daemon/Reload.h"
#include "daemon/ServiceManager.h"
#include "daemon/Signals.h"
#include "recording/Probe.h"
#include "status/Statistics.h"
#include "web/StatusServer.h"

namespace {

constexpr const char* kProgram = "ARDserver";
constexpr const char* kEdition = " Pro";
constexpr const char* kDefaultPidFile = "/var/run/ARDserver.pid";

// Stays 0 until runDaemon sets it after the fork, because the child's id differs from its
// parent's.
pid_t mainThread = 0;

void reportToLog(const char* line) { theLog.write(1, line); }

// Tries of a busy port, one a second: bindTimeout seconds of retries.
int bindAttempts() {
  try {
    // One more than the seconds, since the first try comes without a wait: 60 gives 61 tries, 0 a
    // single one. The upper limit is a day.
    return std::clamp(config().getActiveInt(key::bindTimeout), 0, 24 * 3600) + 1;
  } catch (const Exception&) {
    return 61;
  }
}

}  // namespace

pid_t Startup::mainThreadId() { return mainThread; }

// One unknown argument rejects the whole command line. The value must follow "--config=" in the
// same argument, and the last of several wins.
std::optional<Startup::Options> Startup::parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--config=", 9) == 0)
      options.configFile = arg + 9;
    else if (std::strcmp(arg, "--fg") == 0)
      options.foreground = true;
    else if (std::strcmp(arg, "--stdout") == 0)
      options.toStdout = true;
    else if (std::strcmp(arg, "--probe") == 0)
      options.probe = true;
    else if (std::strcmp(arg, "--check-config") == 0)
      options.checkConfig = true;
    else if (std::strcmp(arg, "--version") == 0)
      options.version = true;
    else if (std::strcmp(arg, "--help") == 0)
      options.help = true;
    else
      return std::nullopt;
  }
  return options;
}

std::string Startup::usage(const char* programName) {
  std::string text = std::string(kProgram) + kEdition + " " + ARD_VERSION + "\n";
  text += std::string("Usage: ") + programName + " [options]\n";
  text += "\t--config=FILE\tthe configuration file to use\n";
  text += "\t--fg\t\tdo not go to the background\n";
  text += "\t--stdout\twrite the log to stdout\n";
  text += "\t--probe\t\tshow what the server makes of the drives, and end\n";
  text += "\t--check-config\tcheck the configuration and end (status 0: fine)\n";
  text += "\t--version\tprint the version and end\n";
  text += "\t--help\t\tprint this text and end\n";
  text += "\n";
  return text;
}

std::string Startup::startLine(time_t now) {
  tm local{};
  localtime_r(&now, &local);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return std::string("*** ") + kProgram + kEdition + " " + ARD_VERSION + ", " + date;
}

// A status port of 0 means that startServers starts no status server, so the line leaves it out.
std::string Startup::listeningLine(const std::string& address, int port, int statusPort) {
  std::string line = "listening on " + address + " port " + std::to_string(port) + " (writing clients and browsers)";
  if (statusPort != 0) line += ", status port " + std::to_string(statusPort) + " (redirects browsers)";
  return line;
}

int Startup::main(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] ? argv[0] : kProgram;
  // The name decides before any option is parsed, so the tools interpret their arguments
  // themselves.
  PasswordTools::Tool tool = PasswordTools::toolFor(name);
  if (tool != PasswordTools::Tool::kNone) return PasswordTools::run(tool, argc, argv);
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(usage(name).c_str(), stderr);
    return kUsageStatus;
  }
  // When several of these options are given, the first one tested here wins: help, version, probe,
  // then the check.
  if (options->help) {
    std::fputs(usage(name).c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("%s%s %s\n", kProgram, kEdition, ARD_VERSION);
    return 0;
  }
  if (options->probe) {
    try {
      Config::load(String(options->configFile));
      return probe::run(stdout);
    } catch (const Exception& e) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
      return 1;
    }
  }
  if (options->checkConfig) return checkConfiguration(*options);
  return runDaemon(*options);
}

// Turns a hint into plain text for the terminal. A path under /config/ becomes a pointer to that
// page; anything else is taken as HTML, so "<li>Load a disc</li><li>Try &lt;2&gt;</li>" gives the
// lines "Load a disc" and "Try <2>".
std::string Startup::hintText(const std::string& hint) {
  if (hint.rfind("/config/", 0) == 0) return "see " + hint + " on the server's web pages";
  std::string text;
  for (size_t i = 0; i < hint.size();) {
    if (hint[i] == '<') {
      size_t end = hint.find('>', i);
      // A tag that is never closed ends the text; what was gathered before it is kept.
      if (end == std::string::npos) break;
      std::string tag = hint.substr(i + 1, end - i - 1);
      // Only the bare tag names break the line; other tags vanish without a trace.
      if (tag == "li" || tag == "br" || tag == "tr") text += "\n";
      i = end + 1;
      continue;
    }
    // Each entity is decoded in a single pass and its result is not looked at again: "&amp;lt;"
    // becomes "&lt;", not "<".
    if (hint.compare(i, 4, "&lt;") == 0) {
      text += '<';
      i += 4;
    } else if (hint.compare(i, 4, "&gt;") == 0) {
      text += '>';
      i += 4;
    } else if (hint.compare(i, 5, "&amp;") == 0) {
      text += '&';
      i += 5;
    } else {
      text += hint[i++];
    }
  }
  // One line per piece of advice, without empty ones.
  std::string lines;
  size_t start = 0;
  // start may equal the size after a final line break; substr then yields an empty piece, which is
  // skipped.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    size_t first = line.find_first_not_of(" \t");
    size_t last = line.find_last_not_of(" \t");
    if (first != std::string::npos) lines += (lines.empty() ? "" : "\n") + line.substr(first, last - first + 1);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

int Startup::checkConfiguration(const Options& options) {
  Config::Locations where = Config::locate(std::getenv("ARDserverConfig"), String(options.configFile));
  // Looked for before the load, so that a missing file is reported as such and ends the check.
  if (!pathExists(where.file.str())) {
    std::printf("%s: no configuration file %s (the daemon would write one with every default)\n", kProgram,
                where.file.cString());
    return 1;
  }
  try {
    Config& cfg = Config::load(String(options.configFile));
    // The checks compare the process's ids with the configured ones, as
    // the daemon's do after its drop.
    if (cfg.errorLevel() < 100) {
      // Only root can change its ids; any other user checks the configuration with the rights it
      // has. The drop lasts for the rest of the process.
      if (::geteuid() == 0) dropRights();
      reload::installDiscovery();
      cfg.reload();
    }
    // Read after the reload, so it covers both the load and the fuller checks; level 100 and above
    // is fatal.
    Config::ErrorStatus error = cfg.error();
    if (error.level >= 100) {
      std::printf("%s: configuration error: %s\n", kProgram, error.text.cString());
      std::string hint = hintText(error.hint.str());
      if (!hint.empty()) std::printf("%s\n", hint.c_str());
      return 1;
    }
    std::printf("%s: configuration %s is fine: port %d, %d drive%s\n", kProgram, cfg.configFile().cString(),
                cfg.getActiveInt(key::portNo) & 0xffff, cfg.writerCount(), cfg.writerCount() == 1 ? "" : "s");
    for (const Writer& w : cfg.writers()) std::printf("  %s\n", w.displayName.cString());
    return 0;
  } catch (const Exception& e) {
    std::printf("%s: configuration error: %s\n", kProgram, e.what());
    return 1;
  }
}

// Runs after the fork, so that the number is the daemon's own, and before the drop, because the
// default directory is normally writable by root only. Truncating keeps digits of a longer old
// number from staying behind.
void Startup::writePidFile() {
  const char* name = std::getenv("pidFile");
  sys::Fd fd(sys::openFile(name ? name : kDefaultPidFile, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) return;  // optional: a daemon without a writable pid file still runs
  std::string text = std::to_string(::getpid()) + "\n";
  (void)sys::writeAll(fd.get(), text.data(), text.size());
}

// Must run before dropRights, since giving a file to another user takes root. The files are opened
// without truncation, so earlier log lines survive a restart.
void Startup::handOverLogFiles() {
  std::string logDir = withoutTrailingSlash(config().getActiveValue(key::logDir).str());
  for (const char* name : {"connects", "log"}) {
    std::string path = logDir + "/" + name;
    // Created here, while we may still write the directory, so that the
    // service user can append to them later.
    sys::Fd fd(sys::openFile(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (::chown(path.c_str(), config().userId(), config().groupId()) != 0) {
      // The reload's checks report a log directory the user cannot write.
    }
  }
}

void Startup::dropRights() {
  gid_t gid = config().groupId();
  uid_t uid = config().userId();
  // The service user's own groups (cdrom, so that it may open the drives),
  // never root's; only its primary group when they cannot be read.
  if (::geteuid() == 0 && uid != 0 && ::initgroups(config().userName().cString(), gid) != 0 &&
      ::setgroups(1, &gid) != 0) {
  }
  // Not checked here: the reload compares the ids and reports a failure.
  if (::setgid(gid) != 0) {
  }
  // Last of the id changes: once root is gone, the groups could no longer be set. Called as root,
  // it replaces the real, effective and saved ids together, so the process cannot switch back.
  if (::setuid(uid) != 0) {
  }
  ::umask(077);
  ::unsetenv("HOME");
}

void Startup::startServers() {
  setAccounts(nullptr);
  reload::installDiscovery();
  // Comes after installDiscovery, so that this first reload already looks at the drives.
  config().reload();
  reload::rebuildFromConfig();
  // Made only after the reload, so the path comes from the settings now in force.
  setAccounts(std::make_unique<Accounts>(config().accountsFile().str()));
  // Set after the first reload, whose rebuild was called by hand above; set earlier, it could run
  // the rebuild twice.
  config().setRebuildHook(reload::rebuildFromConfig);
  statistics::load();
  if (int port = config().statusPortNo(); port != 0) {
    // A status server that cannot start is logged, and the daemon goes on without it.
    if (int rc = Thread::start(std::make_unique<StatusServer>(port)); rc != 0)
      theLog.write(1, String::tmp + "cannot start the status server: error " + rc);
  }
}

void Startup::acceptForEver(ServerSocket& listener) {
  long pipesLogged = 0;
  for (int counter = 1;;) {
    // The signal handler only counts, and the log line is written here. However many pipes broke
    // since the last round, they make one line.
    if (long pipes = Signals::brokenPipes(); pipes != pipesLogged) {
      pipesLogged = pipes;
      theLog.write(5, "sigPipeHandler: broken pipe");
    }
    theLog.write(5, "waiting for request...");
    std::unique_ptr<Socket> socket;
    try {
      socket = listener.accept();
    } catch (const Exception& e) {
      // Mostly a transient lack of descriptors: wait a little, go on.
      theLog.write(1, String::tmp + "Exception: " + e.message);
      ::usleep(100 * 1000);
      continue;
    }
    theLog.write(4, String::tmp + "Connection " + counter + " accepted");
    // The socket now belongs to the thread object, which closes the connection when destroyed. A
    // failed start costs this one connection, and the loop goes on.
    if (int rc = Thread::start(std::make_unique<ARDserver>(std::move(socket))); rc != 0)
      theLog.write(1, String::tmp + "cannot start a connection thread: " + sys::errorText(rc));
    ++counter;
  }
}

int Startup::runDaemon(const Options& options) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the signal thread takes SIGHUP and SIGTERM.
  Signals::blockAsynchronous();
  try {
    Config& loaded = Config::load(String(options.configFile));
    // The log is not open yet: a file that cannot be read or created is
    // said where the operator looks (the daemon still starts and shows it).
    if (Config::ErrorStatus error = loaded.error(); error.level >= 100)
      std::fprintf(stderr, "%s: configuration error: %s\n", kProgram, error.text.cString());
    StringBuffer::setReporter(reportToLog);
    String::setReporter(reportToLog);

    if (!options.foreground) {
      std::fflush(nullptr);  // or the child repeats what is still buffered
      // Forked before the signal thread starts, because a child inherits only the thread that
      // called fork.
      pid_t pid = ::fork();
      // Status 0 tells the caller only that the fork worked; the port is not bound yet. _exit
      // leaves the exit handlers to the child.
      if (pid > 0) _exit(0);
      // A failed fork leaves the daemon in the foreground.
    }
    mainThread = sys::threadId();
    Signals::installHandlers();
    Signals::startSignalThread();

    writePidFile();
    handOverLogFiles();
    // Keeps the low 16 bits, the range of a port: 70000 would become 4464. checkConfiguration
    // prints the value masked the same way.
    int port = config().getActiveInt(key::portNo) & 0xffff;
    // Bound before dropRights, since ports below 1024 usually need root. The notice goes to
    // standard error because the log is not open yet; 61 attempts are announced as up to 60 s.
    ServerSocket listener(port, bindAttempts(), [](int busy, int attempts) {
      std::fprintf(stderr, "%s: port %d in use, retrying for up to %d s\n", kProgram, busy, attempts - 1);
    });
    dropRights();

    // Opened after the drop, with the service user's rights, which is why handOverLogFiles had to
    // prepare the files.
    theLog.open(options.toStdout);
    theLog.write(1, startLine(std::time(nullptr)));
    theLog.write(1, String::tmp + "uid = " + static_cast<int>(::getuid()) +
                        ", euid = " + static_cast<int>(::geteuid()) + ", gid = " + static_cast<int>(::getgid()) +
                        ", egid = " + static_cast<int>(::getegid()));
    startServers();
    theLog.write(1, listeningLine(platform::bindAddress(), port, config().statusPortNo()));
    Config::ErrorStatus error = config().error();
    // Sent only once the port is bound and the queues and store have been set up, so that units
    // waiting for this one do not start too early.
    ServiceManager::ready(ServiceManager::statusText(error.level, error.text.str(), port));
    acceptForEver(listener);
  } catch (const Exception& e) {
    // Said in both places, because a failure such as a busy port comes before the log is open.
    theLog.write(1, String::tmp + "Exception: " + e.message);
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
}
