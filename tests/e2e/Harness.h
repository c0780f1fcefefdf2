// End-to-end test harness: a throw-away ARDserver instance from the
// installed tree ($ARD_PREFIX), on a free loopback port, with its own
// configuration, directories and (when ardsim is installed) a virtual drive
// lab, plus a raw protocol connection and a program runner.
//
//   class MyTest : public e2e::InstanceTest {
//     e2e::InstanceOptions options() override {
//       auto o = InstanceTest::options();
//       o.config.push_back("maxOpenConnections=1");
//       return o;
//     }
//   };
//   TEST_F(MyTest, Greets) {
//     auto c = instance().connect(e2e::Connection::Entry::kArdp);
//     EXPECT_TRUE(c->greeting().ok());
//     EXPECT_EQ(c->command("noop").final, "OK ");
//   }
//
// Everything lives below one temporary directory that is removed at the end
// (kept when ARD_E2E_KEEP is set, for a look after a failure). The daemon
// runs in a process group of its own; stop() ends it and everything it
// started. Nothing here throws: failures are reported through gtest.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "TempTree.h"

namespace e2e {

// $ARD_PREFIX, or empty when it is not set.
std::string installPrefix();

struct ProgramResult {
  int status = -1;     // exit status; 1000 + signal when killed; -1 not started
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv (no shell) with env ("NAME=value") laid over this process's
// environment and input on standard input; killed after timeoutSeconds.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const std::string& input = "", int timeoutSeconds = 120);

// Test audio made with the real tools in dir: seconds of a 440 Hz tone
// made by sox in soxFormat ("-r", "44100", ...) as dir/name.wav, then, with
// encoder "lame" or "oggenc", encoded into dir/name. The bytes of the last
// file made.
std::string tone(const std::string& dir, const std::string& name, double seconds,
                 const std::vector<std::string>& soxFormat, const char* encoder = nullptr);

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
int freeLoopbackPort();

// A self-signed P-256 certificate for localhost and 127.0.0.1 and its key,
// made by the openssl command as dir + "/cert.pem" and dir + "/key.pem".
// Empty when they were made, else what openssl said.
std::string makeTestCertificate(const std::string& dir);

// The lines of one protocol reply.
struct Reply {
  std::vector<std::string> lines;  // intermediate lines ("INFO ...", "HINT ...", "199 ...")
  std::string final;               // "OK ..." or "ERR ..."; empty: the stream ended or timed out first
  bool ok() const { return final.rfind("OK", 0) == 0; }
  bool error() const { return final.rfind("ERR", 0) == 0; }
  // The final line without "OK " / "ERR ".
  std::string text() const;
  bool hasLine(const std::string& line) const;
  // True when some intermediate line contains part.
  bool mentions(const std::string& part) const;
  // All lines, final included, one per line: for failure messages.
  std::string dump() const;
};

// A raw connection to the daemon's main port.
class Connection {
 public:
  enum class Entry {
    kWaitForSniff,  // say nothing: the greeting comes after the ten-second sniff
    kArdp,          // send "ARDP\r\n" first: the greeting comes at once
    kRaw,           // connect only (HTTP and other experiments)
  };

  // from: the local address to connect from ("127.0.0.2": another peer to
  // the daemon); empty for the system's choice.
  Connection(int port, Entry entry = Entry::kWaitForSniff, const std::string& from = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool sendLine(const std::string& line);  // appends "\n"
  bool sendBytes(std::string_view bytes);
  // The next line without its "\n" or "\r\n"; nothing at the end of the
  // stream or after timeoutMs.
  std::optional<std::string> readLine(int timeoutMs = 30000);
  // Lines up to and including the final OK/ERR line.
  Reply readReply(int timeoutMs = 60000);
  // The greeting (allow for the sniff with kWaitForSniff).
  Reply greeting(int timeoutMs = 30000) { return readReply(timeoutMs); }
  Reply command(const std::string& line, int timeoutMs = 60000);
  // Everything until the peer closes (or timeoutMs passes).
  std::string readAll(int timeoutMs = 30000);
  // True when the peer closed within timeoutMs; unread data is discarded.
  bool waitClosed(int timeoutMs = 15000);
  void shutdownWrite();
  void close();

 private:
  bool fill(int timeoutMs);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

struct InstanceOptions {
  // A virtual drive lab made with "ardsim init" plus labInit (when the
  // installed tree has ardsim).
  bool lab = true;
  std::vector<std::string> labInit;
  // Lines of the main configuration file ("key=value"); a key that the
  // harness sets already (portNo, logLevel, simulation, tryPatchedCdrecord,
  // the directories, dvd+rw-mediainfoPath) replaces the harness's line.
  std::vector<std::string> config;
  // No configuration file: the daemon creates its own (on portNo 12411:
  // start() then waits only for the file, not for the port).
  bool daemonCreatesConfig = false;
  std::string greeting = "Welcome to the ardentis test server.\n";
  std::string accounts;                // content of the accounts file (created empty)
  std::string waitForCD;               // content of the reservation text file, if any
  std::string adminPassword;           // the configuration pages' password, if set
  bool foreground = true;              // --fg
  bool logToStdout = false;            // --stdout (the log then goes to daemonOutput())
  std::vector<std::string> env;        // more environment for the daemon
  std::vector<std::string> arguments;  // more daemon arguments
};

class Instance {
 public:
  explicit Instance(InstanceOptions options = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the installed daemon and waits until it accepts connections.
  // False (with startError() saying why) when it did not come up.
  bool start(int timeoutSeconds = 60);
  // SIGTERM, SIGKILL after graceSeconds, then the rest of its process
  // group. Returns the daemon's exit status (1000 + signal), -1 if none ran.
  int stop(int graceSeconds = 10);
  bool running();
  bool signal(int sig);
  // Waits for the daemon to end by itself; its status, or nothing.
  std::optional<int> waitExit(int timeoutMs);
  pid_t pid() const { return pid_; }
  const std::string& startError() const { return startError_; }

  int port() const { return port_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& root() const { return root_; }
  std::string configDir() const { return root_ + "/etc"; }
  std::string configFile() const { return configDir() + "/config"; }
  std::string accountsFile() const { return configDir() + "/accounts"; }
  std::string spoolDir() const { return root_ + "/spool"; }
  std::string logDir() const { return root_ + "/log"; }
  std::string projectsDir() const { return root_ + "/projects"; }
  std::string exportDir() const { return root_ + "/export"; }
  std::string labDir() const { return root_ + "/lab"; }
  std::string pidFile() const { return root_ + "/ARDserver.pid"; }
  std::string toolsDir() const { return prefix_ + "/lib/ardentis/bin"; }
  bool hasLab() const { return hasLab_; }

  // The log file, the daemon's own output, the mails it sent.
  std::string log() const;
  std::string daemonOutput() const;
  std::string mails() const;
  // Waits until the log (or, with --stdout, the daemon output) contains text.
  bool waitForLog(const std::string& text, int timeoutMs = 20000) const;
  // Waits until path exists.
  static bool waitForFile(const std::string& path, int timeoutMs = 20000);
  // Waits until no program runs whose command line names the lab (none of
  // its tools sleeps on after the job that ran it).
  bool waitForNoLabTool(int timeoutMs = 5000) const;

  std::unique_ptr<Connection> connect(Connection::Entry entry = Connection::Entry::kWaitForSniff,
                                      const std::string& from = "") const;
  // ardsim with this instance's lab.
  ProgramResult ardsim(const std::vector<std::string>& args) const;
  // The environment programs of the installed tree need to work on this
  // instance (ARDSIM_DIR and the like), as "NAME=value".
  std::vector<std::string> environment() const;

 private:
  void prepare();
  void writeConfig();
  std::vector<std::string> daemonEnvironment() const;
  bool waitListening(int timeoutMs);
  void reapGroup();

  InstanceOptions options_;
  std::string prefix_;
  std::unique_ptr<testsupport::TempTree> tree_;
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  pid_t group_ = -1;
  std::optional<int> exitStatus_;
  bool hasLab_ = false;
  std::string startError_;
};

// A fixture with one instance per test: skipped without ARD_PREFIX, the
// daemon started before the body unless startAtSetUp() says otherwise.
class InstanceTest : public ::testing::Test {
 protected:
  virtual InstanceOptions options() { return {}; }
  virtual bool startAtSetUp() { return true; }
  void SetUp() override;
  void TearDown() override;
  Instance& instance() { return *instance_; }

  std::unique_ptr<Instance> instance_;
};

}  // namespace e2e
