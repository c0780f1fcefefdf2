// What the daemon says while it starts, as an operator at a terminal or a
// service manager meets it: a configuration named on the command line is
// taken with its directory, a busy port is reported at once and given up
// after bindTimeout, and the log says where the daemon listens.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Harness.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A listening socket on 127.0.0.1:port, as another program would hold it.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { release(); }
  bool ok() const { return ok_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(StartupReport, ABusyPortIsReportedAtOnceAndGivenUpAfterTheBindTimeout) {
  if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon";
  struct Case {
    const char* name;
    int releaseAfterMs;  // < 0: never
    bool comesUp;
  } cases[] = {
      {"held for good", -1, false},
      {"freed during the retries", 1500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::InstanceOptions o;
    o.config = {"bindTimeout=3"};
    e2e::Instance instance(o);
    PortHolder holder(instance.port());
    ASSERT_TRUE(holder.ok());
    std::thread release([&] {
      if (c.releaseAfterMs < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
      holder.release();
    });
    Clock::time_point started = Clock::now();
    bool up = instance.start(20);
    double took = secondsSince(started);
    release.join();
    std::string said = instance.daemonOutput();
    std::string busy = "ARDserver: port " + std::to_string(instance.port()) + " in use, retrying for up to 3 s\n";
    EXPECT_TRUE(contains(said, busy)) << said;
    EXPECT_EQ(up, c.comesUp) << instance.startError() << "\n" << said;
    if (c.comesUp) {
      auto client = instance.connect(e2e::Connection::Entry::kArdp);
      EXPECT_TRUE(client->greeting().ok());
      EXPECT_EQ(instance.stop(), 0);
    } else {
      EXPECT_EQ(instance.waitExit(1000).value_or(-1), 1);
      EXPECT_TRUE(contains(said, "ARDserver: cannot bind socket to port " + std::to_string(instance.port()))) << said;
      EXPECT_GE(took, 2.5);
      EXPECT_LT(took, 10.0) << "gave up long after bindTimeout";
    }
  }
}

TEST(StartupReport, AConfigurationNamedAloneBringsItsDirectory) {
  if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon";
  e2e::InstanceOptions o;
  o.greeting = "Greetings from the named directory.\n";
  // Only --config=FILE names the configuration.
  o.env = {"ARDserverConfig="};
  e2e::Instance instance(o);
  ASSERT_TRUE(instance.start()) << instance.startError() << "\n" << instance.daemonOutput();
  auto client = instance.connect(e2e::Connection::Entry::kArdp);
  e2e::Reply hello = client->greeting();
  EXPECT_TRUE(hello.ok()) << hello.dump();
  EXPECT_TRUE(hello.hasLine("INFO Greetings from the named directory.")) << hello.dump();
  // The administrator password the daemon makes lies beside the file.
  EXPECT_EQ(::access((instance.configDir() + "/password").c_str(), F_OK), 0);
  EXPECT_EQ(instance.stop(), 0);
}

TEST(StartupReport, AConfigurationThatCannotBeReadIsSaidOnStandardError) {
  if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon";
  e2e::InstanceOptions o;
  o.lab = false;
  o.config = {"colour=blue"};
  e2e::Instance instance(o);
  ASSERT_TRUE(instance.start()) << instance.startError();
  EXPECT_TRUE(contains(instance.daemonOutput(),
                       "ARDserver: configuration error: Error in " + instance.configFile() + ": line "))
      << instance.daemonOutput();
  EXPECT_EQ(instance.stop(), 0);
}

TEST(StartupReport, TheFirstLineAfterTheStartUpSaysWhereItListens) {
  if (e2e::installPrefix().empty()) GTEST_SKIP() << "ARD_PREFIX is not set: no installed daemon";
  e2e::InstanceOptions o;
  o.config = {"statusPortNo=" + std::to_string(e2e::freeLoopbackPort())};
  e2e::Instance instance(o);
  ASSERT_TRUE(instance.start()) << instance.startError();
  ASSERT_TRUE(instance.waitForLog("listening on")) << instance.log();
  // The start-up's own lines come first; the last of them is the address.
  // (The status port is bound by its own thread, whose socket note may come
  // a moment later.)
  std::istringstream lines(instance.log());
  std::string last;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 17 && line.compare(14, 3, "L1 ") == 0 && line.substr(17) != "SO_REUSEADDR activated")
      last = line.substr(17);
  std::string status = o.config[0].substr(13);
  EXPECT_EQ(last, "listening on 127.0.0.1 port " + std::to_string(instance.port()) +
                      " (writing clients and browsers), status port " + status + " (redirects browsers)")
      << instance.log();
  EXPECT_EQ(instance.stop(), 0);
}

}  // namespace
