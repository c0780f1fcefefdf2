/*
 * Runs an installed daemon inside a temporary directory tree and talks to it over loopback TCP for
 * gtest cases. InstanceTest builds an Instance, whose constructor picks a port, creates the
 * directories, may set up the drive lab and writes the configuration; start() then launches the
 * daemon and polls its process, port and log until it is ready. Connection gathers received bytes
 * in a buffer, from which readLine() cuts lines and readReply() builds a Reply. The process state
 * lives in pid_, group_ and exitStatus_, which running() brings up to date and stop() relies on.
 * Waits in Connection and Instance run against a steady-clock deadline.
 */
#include "Harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ChildProcess.h"
#include "TestFiles.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed. The cast truncates, so a remaining fraction of a
// millisecond counts as 0.
long long msLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using testsupport::exists;
using testsupport::readFile;

// The shared writer, its failure reported through gtest.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  try {
    testsupport::writeFile(path, text, mode);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// The lower-cased first word of a configuration line, ended by a blank, a tab or "=": " portNo=80"
// gives "portno". A blank line gives "", which writeConfig() treats as matching nothing.
std::string keyOf(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = line.find_first_of(" \t=", start);
  std::string key = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Orphaned descendants (the daemon after its fork, the tools it left
// behind) become our children, so they can be waited for and none is left.
void becomeSubreaper() {
  // The setting belongs to the whole process, so one call serves every later Instance.
  static bool done = false;
  if (!done) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    done = true;
  }
}

// Exit statuses end at 255, so adding 1000 keeps signals apart from them: SIGKILL (9) gives 1009.
int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

// True when something listens on 127.0.0.1:port (or on all addresses).
bool listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(tcp, line);
  char wanted[16];
  // The kernel prints ports as four upper-case hex digits: 6600 becomes ":19C8".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0 &&
        (local.rfind("0100007F", 0) == 0 || local.rfind("00000000", 0) == 0))
      return true;
  }
  return false;
}

// Steps back over count + 1 newlines, because the first one found is normally the end of the last
// line. With "a\nb\nc\n" and count 1 the search stops at index 5, then 3, and returns "c\n". Text
// without a closing newline yields one line more; text with too few newlines comes back whole.
std::string lastLines(const std::string& text, int count) {
  size_t pos = text.size();
  for (int i = 0; i <= count && pos != std::string::npos && pos > 0; ++i) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos || pos == 0 ? text : text.substr(pos + 1);
}

}  // namespace

// The WAV file is made in either case and is the encoder's input. A failed tool is reported to
// gtest but does not end the function, so the caller may still get bytes back from a test that has
// already failed.
std::string tone(const std::string& dir, const std::string& name, double seconds,
                 const std::vector<std::string>& soxFormat, const char* encoder) {
  std::string wav = dir + "/" + name + ".wav";
  std::vector<std::string> argv = {"/usr/bin/sox", "-n"};
  argv.insert(argv.end(), soxFormat.begin(), soxFormat.end());
  // With "-n" as the input, the options in soxFormat stand before the output name and so describe
  // the WAV file.
  argv.insert(argv.end(), {wav, "synth", std::to_string(seconds), "sine", "440"});
  ProgramResult made = runProgram(argv);
  if (made.status != 0) ADD_FAILURE() << "sox failed:\n" << made.output;
  if (!encoder) return readFile(wav);
  std::string out = dir + "/" + name;
  // Any encoder name other than "lame" runs oggenc.
  ProgramResult encoded = std::string(encoder) == "lame" ? runProgram({"/usr/bin/lame", "--quiet", wav, out})
                                                         : runProgram({"/usr/bin/oggenc", "-Q", "-o", out, wav});
  if (encoded.status != 0) ADD_FAILURE() << encoder << " failed:\n" << encoded.output;
  return readFile(out);
}

std::string installPrefix() {
  const char* p = std::getenv("ARD_PREFIX");
  return p ? p : "";
}

// Turns the outcome or exception of testsupport::run() into a plain result, so callers need only
// look at status. An empty argv keeps the default status of -1.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input, int timeoutSeconds) {
  ProgramResult result;
  if (argv.empty()) return result;
  testsupport::Command command;
  command.argv = argv;
  command.env = env;
  command.input = input;
  try {
    testsupport::Outcome outcome = testsupport::run(command, std::chrono::seconds(timeoutSeconds));
    result.status = outcome.status;
    result.output = std::move(outcome.out);
    if (outcome.timedOut) result.output += "\n[killed after " + std::to_string(timeoutSeconds) + " s]\n";
  } catch (const std::exception& e) {
    result.status = 127;  // what a failed exec in the child reports
    result.output = e.what();
  }
  return result;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname() then reads back. The
// socket is closed before returning so that the daemon can bind the port itself. Returns 0 when a
// step fails.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::string makeTestCertificate(const std::string& dir) {
  // "-nodes" leaves the key unencrypted, so nothing asks for a passphrase. The subjectAltName
  // entries cover connections by address as well as by name.
  ProgramResult r = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/key.pem", "-out",
                                dir + "/cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  return r.status == 0 ? std::string() : "openssl: " + r.output;
}

// --- Reply ------------------------------------------------------------------

std::string Reply::text() const {
  // The size checks matter for a bare "OK" or "ERR": substr() throws when the start lies beyond
  // the end. "OK done" gives "done", while "OK" and "OK " both give "".
  if (final.rfind("OK", 0) == 0) return final.size() > 3 ? final.substr(3) : "";
  if (final.rfind("ERR", 0) == 0) return final.size() > 4 ? final.substr(4) : "";
  return final;
}

// Compares whole lines and looks at the intermediate ones only; final is not searched.
bool Reply::hasLine(const std::string& line) const {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

bool Reply::mentions(const std::string& part) const {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string Reply::dump() const {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text + (final.empty() ? "<no final line>" : final) + "\n";
}

// --- Connection ---------------------------------------------------------------

Connection::Connection(int port, Entry entry, const std::string& from) {
  // SOCK_CLOEXEC keeps the descriptor out of programs executed later. An inherited copy would hold
  // the connection open after close().
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The local address has to be bound before connect(). Its port stays 0, so the kernel picks one.
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << "cannot connect from " << from;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A refused connection is not reported as a test failure here; the caller sees it through
  // connected().
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  if (entry == Entry::kArdp) sendBytes("ARDP\r\n");
}

Connection::~Connection() { close(); }

// Can be called repeatedly, since fd_ becomes -1. Complete lines already in buffer_ can still be
// read afterwards.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::shutdownWrite() {
  // Ends the sending direction only: the peer sees the end of the stream while its replies can
  // still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// send() may take just part of the data, so the loop drops what was accepted and sends the rest.
// False can therefore mean that some bytes did go out.
bool Connection::sendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Connection::sendLine(const std::string& line) { return sendBytes(line + "\n"); }

// Does one poll and at most one recv, adding to buffer_. False covers a timeout, an interrupted
// poll and the end of the stream; eof_ tells the last one apart.
bool Connection::fill(int timeoutMs) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll() wait without limit, so it is raised to 0.
  int ready = ::poll(&p, 1, std::max(timeoutMs, 0));
  if (ready <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A receive error, such as a reset by the peer, counts as the end of the stream too.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Looks in the buffer before the clock, so a line that has already arrived is returned even with a
// timeout of 0. After a timeout an incomplete line stays in buffer_ for the next call.
std::optional<std::string> Connection::readLine(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // At the end of the stream, remaining text without a newline is handed out once as a last
    // line.
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    long long left = msLeft(deadline);
    if (left <= 0) return std::nullopt;
    // When fill() fails with time left, for instance because a signal interrupted the poll, the
    // loop tries again.
    if (!fill(static_cast<int>(left)) && !eof_ && msLeft(deadline) <= 0) return std::nullopt;
  }
}

// One deadline covers the whole reply instead of restarting for each line. On a timeout or the end
// of the stream the lines read so far are returned and final stays empty.
Reply Connection::readReply(int timeoutMs) {
  Reply reply;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    long long left = msLeft(deadline);
    // Clamping to 0 still lets readLine() deliver lines that are already buffered.
    auto line = readLine(static_cast<int>(std::max(left, 0LL)));
    if (!line) return reply;
    // The space or the exact match is required, so an intermediate line like "OKAY" does not end
    // the reply.
    if (line->rfind("OK ", 0) == 0 || *line == "OK" || line->rfind("ERR ", 0) == 0 || *line == "ERR") {
      reply.final = *line;
      return reply;
    }
    reply.lines.push_back(*line);
  }
}

Reply Connection::command(const std::string& line, int timeoutMs) {
  // A failed send gives an empty Reply, for which ok() and error() are both false.
  if (!sendLine(line)) return {};
  return readReply(timeoutMs);
}

std::string Connection::readAll(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!eof_ && msLeft(deadline) > 0) fill(static_cast<int>(msLeft(deadline)));
  // Swapping hands over what earlier reads left as well as the new data, and empties the buffer.
  std::string all;
  all.swap(buffer_);
  return all;
}

bool Connection::waitClosed(int timeoutMs) {
  readAll(timeoutMs);
  return eof_;
}

// --- Instance -------------------------------------------------------------------

Instance::Instance(InstanceOptions options) : options_(std::move(options)), prefix_(installPrefix()) {
  // Has to happen before a daemon starts, so that one orphaned by its parent's exit is adopted by
  // this process.
  becomeSubreaper();
  try {
    // On failure root_ stays empty, which prepare() and start() check before they do anything.
    tree_ = std::make_unique<testsupport::TempTree>("ard-e2e");
    root_ = tree_->path();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // Chosen before prepare(), because writeConfig() puts the number into the configuration.
  port_ = freeLoopbackPort();
  prepare();
}

Instance::~Instance() {
  // The daemon must be gone before tree_ is destroyed, since it works inside that directory.
  stop();
  if (tree_ && std::getenv("ARD_E2E_KEEP")) tree_->keep();
}

void Instance::prepare() {
  if (root_.empty()) return;
  for (const char* dir : {"etc", "spool", "log", "projects", "export", "dev", "proc", "bin"})
    ::mkdir((root_ + "/" + dir).c_str(), 0755);
  // The network tables stay the machine's (who owns a connection's peer).
  ::symlink("/proc/self/net", (root_ + "/proc/net").c_str());
  // Stands in for the mail program through ARDENTIS_MAIL_PROGRAM, and mails() reads what it
  // records. A call with the arguments -s and hi appends "ARGS: [-s] [hi]", the text from standard
  // input and a "--" line.
  writeFile(root_ + "/bin/mail",
            "#!/bin/sh\n"
            "# Records every mail the daemon sends instead of sending it.\n"
            "{ printf 'ARGS:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; cat; "
            "printf '\\n--\\n'; } >> '" +
                root_ + "/mail.log'\n",
            0755);
  std::string ardsimPath = prefix_ + "/bin/ardsim";
  if (options_.lab && !prefix_.empty() && ::access(ardsimPath.c_str(), X_OK) == 0) {
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), options_.labInit.begin(), options_.labInit.end());
    // hasLab_ is still false during this call, so environment() names the plain dev and proc
    // directories; ARDSIM_DIR already points to the lab to be created.
    ProgramResult r = ardsim(args);
    hasLab_ = r.status == 0;
    if (!hasLab_) ADD_FAILURE() << "ardsim init failed (" << r.status << "):\n" << r.output;
  }
  writeConfig();
}

void Instance::writeConfig() {
  // The first member of each pair must equal keyOf() of its line, in lower case, or a test's
  // setting would be added beside the default instead of replacing it.
  std::vector<std::pair<std::string, std::string>> lines = {
      {"simulation", "simulation=on"},
      // Debian's wodim (and the lab's copy of it) calls itself a DVD build.
      {"trypatchedcdrecord", "tryPatchedCdrecord=on"},
      {"portno", "portNo=" + std::to_string(port_)},
      {"loglevel", "logLevel=5"},
      {"logdir", "logDir=" + logDir()},
      {"spooldir", "spoolDir=" + spoolDir()},
      {"projectsdir", "projectsDir=" + projectsDir()},
      {"exportdir", "exportDir=" + exportDir()},
      {"dvd+rw-mediainfopath", "dvd+rw-mediainfoPath=" + toolsDir() + "/dvd+rw-mediainfo-dummy"},
  };
  // "logLevel=3" has the key "loglevel" and overwrites the default line in place. New keys join
  // the list, so when a test gives the same key twice the later line wins. Replacing portNo does
  // not change port_, which start() and connect() go on using.
  for (const auto& line : options_.config) {
    std::string key = keyOf(line);
    bool replaced = false;
    for (auto& [k, text] : lines)
      if (!key.empty() && k == key) {
        text = line;
        replaced = true;
      }
    if (!replaced) lines.emplace_back(key, line);
  }
  // Just the main file is left out in this case; the files below are still written.
  if (!options_.daemonCreatesConfig) {
    std::string text = "# Written by the end-to-end test harness.\n";
    for (const auto& [key, line] : lines) text += line + "\n";
    writeFile(configFile(), text);
  }
  // Keep the daemon on the identity of the test: with a service account on
  // this machine it would otherwise lose access to the temporary tree.
  std::string user = std::to_string(::geteuid()), group = std::to_string(::getegid());
  if (passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
  if (struct group* gr = ::getgrgid(::getegid())) group = gr->gr_name;
  writeFile(configFile() + "-root", "user=" + user + "\ngroup=" + group + "\n");
  writeFile(configDir() + "/greeting", options_.greeting);
  writeFile(accountsFile(), options_.accounts, 0600);
  if (!options_.waitForCD.empty()) writeFile(configDir() + "/waitForCD", options_.waitForCD);
  if (!options_.adminPassword.empty()) writeFile(configDir() + "/password", options_.adminPassword + "\n", 0600);
}

std::vector<std::string> Instance::environment() const {
  // Without a lab the daemon gets the empty dev directory from prepare(), not the machine's real
  // devices.
  std::string dev = hasLab_ ? labDir() + "/dev" : root_ + "/dev";
  std::string proc = hasLab_ && exists(labDir() + "/proc") ? labDir() + "/proc" : root_ + "/proc";
  return {
      "ARDSIM_DIR=" + labDir(),
      "ARDENTIS_DEV_ROOT=" + dev,
      "ARDENTIS_PROC_ROOT=" + proc,
      "ARDENTIS_BIND_ADDRESS=127.0.0.1",
  };
}

std::vector<std::string> Instance::daemonEnvironment() const {
  std::vector<std::string> env = environment();
  std::vector<std::string> more = {
      "ARDserverConfig=" + configFile(),
      "pidFile=" + pidFile(),
      "ARDENTIS_MAIL_PROGRAM=" + root_ + "/bin/mail",
      "BINDIR=" + toolsDir(),
      "TOOLSDIR=" + toolsDir(),
      "HTTPDIR=" + prefix_ + "/share/ardentis/www",
      "LOGDIR=" + logDir(),
      "SPOOLDIR=" + spoolDir(),
      "PROJECTSDIR=" + projectsDir(),
      "EXPORTDIR=" + exportDir(),
  };
  env.insert(env.end(), more.begin(), more.end());
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  testsupport::Command merged;
  merged.env = env;
  // Keeps a value set in the shell that runs the tests from reaching the daemon.
  merged.unset = {"ARDENTIS_ETC_ROOT"};
  return testsupport::environmentFor(merged);
}

// A single deadline spans launch, fork, pid file and readiness, so a slow early stage leaves less
// time for the later ones.
bool Instance::start(int timeoutSeconds) {
  startError_.clear();
  std::string program = prefix_ + "/sbin/ARDserver";
  if (root_.empty()) {
    startError_ = "no temporary directory";
    return false;
  }
  if (::access(program.c_str(), X_OK) != 0) {
    startError_ = program + " is not installed";
    return false;
  }
  // running() also collects a daemon that has ended, so a restart after that is allowed.
  if (pid_ > 0 && running()) {
    startError_ = "already running";
    return false;
  }
  std::vector<std::string> args = {program, "--config=" + configFile()};
  if (options_.foreground) args.push_back("--fg");
  if (options_.logToStdout) args.push_back("--stdout");
  args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
  testsupport::Command command;
  command.argv = args;
  command.cleanEnvironment = true;
  command.env = daemonEnvironment();
  command.outputFile = root_ + "/daemon.out";
  // Gives the child a process group of its own, which reapGroup() later signals as a whole.
  command.processGroup = true;
  command.cwd = root_;
  ::unlink(pidFile().c_str());
  // Both leftovers of an earlier run must go: an old pid file would name the wrong process, and
  // with a status still set running() would answer false.
  exitStatus_.reset();

  pid_t child = -1;
  try {
    child = testsupport::startProgram(command);
  } catch (const std::exception& e) {
    startError_ = e.what();
    return false;
  }
  // group_ keeps the first process's id even when pid_ later moves on to the forked daemon.
  group_ = child;
  pid_ = child;
  auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);

  if (!options_.foreground) {
    // The started process forks and ends; the daemon is the one it left.
    auto parentExit = waitExit(static_cast<int>(msLeft(deadline)));
    if (!parentExit || *parentExit != 0) {
      startError_ = "the starting process did not end with status 0";
      return false;
    }
    // This status belongs to the parent that just ended. Left in place, it would make running()
    // report the daemon as ended.
    exitStatus_.reset();
    pid_ = -1;
    while (msLeft(deadline) > 0) {
      std::string text = readFile(pidFile());
      // The closing newline shows that the number is complete; a half-written "12" of "1234" is
      // not taken for the pid.
      if (!text.empty() && text.back() == '\n') {
        pid_ = std::atoi(text.c_str());
        break;
      }
      sleepMs(20);
    }
    if (pid_ <= 0) {
      startError_ = "no pid file " + pidFile();
      return false;
    }
  }

  if (options_.daemonCreatesConfig) {
    while (msLeft(deadline) > 0 && running()) {
      if (!readFile(configFile()).empty()) return true;
      sleepMs(20);
    }
    startError_ = "the daemon did not create " + configFile();
    return false;
  }
  if (!waitListening(static_cast<int>(msLeft(deadline)))) {
    // Keeps the more exact reason when waitListening() has already recorded that the daemon ended.
    if (startError_.empty()) startError_ = "the daemon did not come up on port " + std::to_string(port_);
    return false;
  }
  return true;
}

// Ready means that the port was seen listening and the log holds a ready line. If the port is open
// but no such line appears, the result is still true, after the full timeout.
bool Instance::waitListening(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool seenPort = false;
  while (msLeft(deadline) > 0) {
    if (!running()) {
      startError_ = "the daemon ended with status " + std::to_string(exitStatus_.value_or(-1));
      return false;
    }
    seenPort = seenPort || listening(port_);
    // Listening starts before the start-up is done; the accept loop says
    // when it is ready (the harness logs at level 5), and at lower levels
    // the last start-up line names the addresses.
    if (seenPort) {
      std::string text = options_.logToStdout ? daemonOutput() : log();
      if (text.find("waiting for request...") != std::string::npos || text.find(" listening on ") != std::string::npos)
        return true;
    }
    sleepMs(20);
  }
  if (seenPort) return true;  // a lower log level hides the ready line
  return false;
}

// A child's status can be collected just once, so waitpid() is followed by storing it in
// exitStatus_, where waitExit() and stop() find it.
bool Instance::running() {
  if (pid_ <= 0 || exitStatus_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exitStatus_ = decodeStatus(status);
    return false;
  }
  if (r < 0 && errno == ECHILD) {
    // Not (yet) our child: ask the kernel whether it still exists.
    return ::kill(pid_, 0) == 0;
  }
  return true;
}

// Checks at least once even when the timeout is zero or negative, as can happen when start() has
// used up its time. An empty result can also mean that the process ended without being our child,
// so its status is unknown.
std::optional<int> Instance::waitExit(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if (!running()) return exitStatus_;
    sleepMs(10);
  } while (msLeft(deadline) > 0);
  return running() ? std::nullopt : exitStatus_;
}

// Asking running() first avoids signalling a pid that has been collected and may belong to another
// process by now.
bool Instance::signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

int Instance::stop(int graceSeconds) {
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!waitExit(graceSeconds * 1000)) {
      ::kill(pid_, SIGKILL);
      waitExit(5000);
    }
  }
  // Done even when the daemon ended by itself, since tools it started may still be running.
  reapGroup();
  int status = exitStatus_.value_or(-1);
  pid_ = -1;
  return status;
}

// Kills what is left in the group and collects it for up to five seconds. Descendants whose parent
// is gone can be waited for here because becomeSubreaper() made them our children.
void Instance::reapGroup() {
  if (group_ <= 0) return;
  ::kill(-group_, SIGKILL);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (msLeft(deadline) > 0) {
    int status = 0;
    pid_t r = ::waitpid(-group_, &status, WNOHANG);
    if (r < 0) break;  // none left
    // After a collected process the loop goes straight on to the next one; it sleeps only while
    // the rest are still dying.
    if (r == 0) sleepMs(10);
  }
  // Prevents a later call from signalling a group id that the system may have given out again.
  group_ = -1;
}

std::string Instance::log() const { return readFile(logDir() + "/log"); }
std::string Instance::daemonOutput() const { return readFile(root_ + "/daemon.out"); }
std::string Instance::mails() const { return readFile(root_ + "/mail.log"); }

bool Instance::waitForLog(const std::string& text, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    // The whole text is searched on each round, so a message logged before the call counts at
    // once.
    std::string all = options_.logToStdout ? daemonOutput() : log();
    if (all.find(text) != std::string::npos) return true;
    sleepMs(20);
  } while (msLeft(deadline) > 0);
  return false;
}

bool Instance::waitForFile(const std::string& path, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    // Existence is enough; the program writing the file may not have finished it.
    if (exists(path)) return true;
    sleepMs(20);
  } while (msLeft(deadline) > 0);
  return false;
}

bool Instance::waitForNoLabTool(int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    // pgrep -f compares full command lines and ends with status 0 when something matches.
    if (runProgram({"/usr/bin/pgrep", "-f", labDir()}).status != 0) return true;
    sleepMs(100);
  } while (msLeft(deadline) > 0);
  return false;
}

std::unique_ptr<Connection> Instance::connect(Connection::Entry entry, const std::string& from) const {
  // The pointer is set even if connecting failed, so connected() is the check to make.
  return std::make_unique<Connection>(port_, entry, from);
}

ProgramResult Instance::ardsim(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {prefix_ + "/bin/ardsim"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, environment(), "", 60);
}

// --- InstanceTest -----------------------------------------------------------------

void InstanceTest::SetUp() {
  if (installPrefix().empty())
    GTEST_SKIP() << "ARD_PREFIX is not set: end-to-end tests run against an installed tree (make test sets it)";
  // options() is called here rather than in a constructor, so the override in the derived fixture
  // takes effect.
  instance_ = std::make_unique<Instance>(options());
  if (!startAtSetUp()) return;
  ASSERT_TRUE(instance_->start()) << instance_->startError() << "\n--- daemon output:\n"
                                  << instance_->daemonOutput() << "\n--- log:\n"
                                  << lastLines(instance_->log(), 60);
}

void InstanceTest::TearDown() {
  // gtest calls TearDown() after a skipped SetUp() too, and then no instance exists.
  if (!instance_) return;
  // The logs have to be printed before the reset below, which removes the directory that holds
  // them.
  if (HasFailure())
    std::cerr << "--- daemon log (" << instance_->root() << "):\n"
              << lastLines(instance_->log(), 60) << "--- daemon output:\n"
              << lastLines(instance_->daemonOutput(), 30) << "\n";
  instance_.reset();
}

}  // namespace e2e
