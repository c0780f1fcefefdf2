// The installed daemon as a service manager and an administrator see it:
// --check-config, and the readiness, reload and stop notifications that
// systemd's Type=notify waits for.
#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../core/TLSTestSupport.h"
#include "Harness.h"

namespace {

// Runs the installed daemon from outside in two ways: as a one-shot --check-config program whose
// status and output are held against tables of cases, and as a running service whose notifications
// are read one by one from a datagram socket. Each case builds its own e2e::Instance, so no
// configuration carries over to the next. The notification socket has to be bound before the
// daemon starts, and its messages are then read in the order they were sent. Without ARD_PREFIX
// the tests skip.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The daemon run with --check-config on an instance that is not started.
e2e::ProgramResult checkConfig(e2e::Instance& instance) {
  std::vector<std::string> env = instance.environment();
  // The command line carries only --check-config, so the file to check is named in the
  // environment.
  env.push_back("ARDserverConfig=" + instance.configFile());
  return e2e::runProgram({instance.prefix() + "/sbin/ARDserver", "--check-config"}, env, "", 60);
}

TEST(CheckConfig, SaysWhatIsWrongAndEndsWithItsStatus) {
  if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon";
  struct Case {
    const char* name;
    std::vector<std::string> config;
    int status;
    // Each of these must occur somewhere in the output. They are fragments, so parts that vary,
    // such as the file's path before ": \"colour=blue\"", can be left out.
    std::vector<std::string> says;
  } cases[] = {
      {"fine", {}, 0, {"is fine: port ", "3 drives", "Optiarc DVD RW AD-7560A DX09"}},
      {"unknown key", {"colour=blue"}, 1, {"configuration error: Error in ", ": \"colour=blue\": unknown symbol"}},
      {"bad value", {"verify=maybe"}, 1, {"\"verify=maybe\": invalid boolean"}},
      {"missing spool",
       {"spoolDir=/nonexistent/ard-spool"},
       1,
       {"configuration error: spoolDir /nonexistent/ard-spool does not exist"}},
      {"missing tool",
       {"soxPath=/nonexistent/sox"},
       1,
       {"The tool sox (/nonexistent/sox) does not exist", "see /config/tools.html on the server's web pages"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::InstanceOptions o;
    o.config = c.config;
    e2e::Instance instance(o);
    // The skip returns from the whole test, not just from this case.
    if (!instance.hasLab()) GTEST_SKIP() << "ardsim is not installed";
    e2e::ProgramResult r = checkConfig(instance);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const std::string& text : c.says) EXPECT_TRUE(contains(r.output, text)) << text << "\n" << r.output;
    // It starts nothing: the port stays free for the daemon.
    EXPECT_TRUE(instance.start()) << instance.startError();
    // The start is expected of the cases with status 1 too: a configuration the check rejects
    // still lets the daemon come up.
    instance.stop();
  }
}

// With the TLS port on, the certificate it would serve, or why it cannot.
TEST(CheckConfig, NamesTheTLSPortsCertificateOrItsProblem) {
  if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon";
  tlstest::Certificate good;
  tlstest::Certificate expired({{"127.0.0.1"}, 5, 10});  // ended five days ago
  std::string fingerprint = certificate::read(good.certificateFile())->fingerprint;
  // Chosen once for all cases, because the expected texts below contain the port before any
  // instance exists.
  int tlsPort = e2e::freeLoopbackPort();
  std::string port = "TLS port " + std::to_string(tlsPort) + ": ";
  struct Case {
    const char* name;
    std::vector<std::string> config;
    int status;
    std::string says;
  } cases[] = {
      {"its certificate",
       {"tlsCertificate=" + good.certificateFile(), "tlsKey=" + good.keyFile()},
       0,
       port + "certificate " + good.certificateFile() + " (CN = localhost, valid until "},
      {"the first start makes one", {}, 0, port + "the first start makes a self-signed certificate, "},
      {"an expired one",
       {"tlsCertificate=" + expired.certificateFile(), "tlsKey=" + expired.keyFile()},
       1,
       port + "the certificate " + expired.certificateFile() + " expired on "},
      {"another one's key",
       {"tlsCertificate=" + good.certificateFile(), "tlsKey=" + expired.keyFile()},
       1,
       port + "the key " + expired.keyFile() + " does not belong to the certificate " + good.certificateFile()},
      {"a missing file", {"tlsCertificate=/nonexistent/cert.pem"}, 1, port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::InstanceOptions o;
    o.config = c.config;
    o.config.push_back("tlsPortNo=" + std::to_string(tlsPort));
    e2e::Instance instance(o);
    if (!instance.hasLab()) GTEST_SKIP() << "ardsim is not installed";
    e2e::ProgramResult r = checkConfig(instance);
    EXPECT_EQ(r.status, c.status) << r.output;
    // Expected even with status 1: a certificate problem shows in the TLS line and the status,
    // while the general line still says fine.
    EXPECT_TRUE(contains(r.output, "is fine: port ")) << r.output;
    EXPECT_TRUE(contains(r.output, c.says)) << c.says << "\n" << r.output;
    // Only the first case gets here. "the first start makes one" also ends with 0, but its empty
    // config names no certificate whose fingerprint could be known beforehand.
    if (c.status == 0 && !c.config.empty()) {
      EXPECT_TRUE(contains(r.output, "SHA-256 fingerprint " + fingerprint + "\n")) << r.output;
    }
  }
}

TEST(CheckConfig, AMissingFileIsReportedNotCreated) {
  if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon";
  e2e::InstanceOptions o;
  o.daemonCreatesConfig = true;
  e2e::Instance instance(o);
  e2e::ProgramResult r = checkConfig(instance);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "no configuration file " + instance.configFile())) << r.output;
  // Looked at after the run, so a file made by the check itself would fail the test.
  EXPECT_NE(::access(instance.configFile().c_str(), F_OK), 0);
}

// A stand-in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // Datagrams keep message boundaries, so one recv gives one whole notification. SOCK_CLOEXEC
    // keeps the daemon from inheriting the descriptor.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed struct and the byte held back supply it.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    // bind creates the path and fails if it already exists, which leaves ok_ false.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Closing does not remove the path, and the next case binds the same one, so it is unlinked too.
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  // The next message, or "" after timeoutMs.
  std::string next(int timeoutMs = 20000) {
    // 1500 ms becomes 1 s and 500000 µs. Zero would mean no limit, not an immediate return.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A timeout, an error and an empty datagram all give "".
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ServiceNotification, ReadyOnceListeningThenReloadingAndStopping) {
  if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon";
  struct Case {
    const char* name;
    std::vector<std::string> config;
    // What follows the port number in STATUS; "" demands nothing more.
    std::string status;
  } cases[] = {
      {"fine", {}, ""},
      {"configuration error", {"colour=blue"}, "; configuration error: Error in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/tmp/ard-notify-" + std::to_string(::getpid());
    // Declared before the instance, so it is bound when the daemon starts and outlives it.
    NotifySocket manager(path);
    ASSERT_TRUE(manager.ok());
    e2e::InstanceOptions o;
    o.config = c.config;
    o.env = {"NOTIFY_SOCKET=" + path};
    e2e::Instance instance(o);
    ASSERT_TRUE(instance.start()) << instance.startError();
    std::string ready = manager.next();
    EXPECT_TRUE(contains(ready, "READY=1\nSTATUS=listening on port " + std::to_string(instance.port()) + c.status))
        << ready;
    // Ready means it accepts: a client is greeted at once.
    auto client = instance.connect(e2e::Connection::Entry::kArdp);
    EXPECT_FALSE(client->greeting().final.empty());
    // Closed here so that this client is not still connected during the reload and the stop.
    client.reset();

    ASSERT_TRUE(instance.signal(SIGHUP));
    EXPECT_EQ(manager.next(), "RELOADING=1");
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(instance.stop(), 0);
    // The daemon has already exited, but its last datagram stays queued in this socket until it is
    // read.
    EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping");
  }
}

}  // namespace
