// The daemon under faults of its surroundings: a spool file system that
// fills up, a log directory and statistics files it cannot write, a tool
// that dies, a client that stops reading its replies. Each time it goes on
// serving everybody else, says what failed, and keeps what it had stored.
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "BurnSupport.h"
#include "TempTree.h"
#include "WebSupport.h"

namespace {

using e2e::Connection;
using e2e::Reply;
using webe2e::contains;
using Clock = std::chrono::steady_clock;

// A small tmpfs of its own, read-only when asked (after its files are
// made); unmounted at the end. ok() is false where mounting is not
// allowed (not root, no mount rights): the test then skips.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& options) : path_(dir_.path()) {
    ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!ok_) why_ = std::string("mount: ") + std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (ok_ && ::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }
  bool makeReadOnly() { return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  testsupport::TempTree dir_{"ard-fault-fs"};  // the mount point, removed once unmounted
  std::string path_;
  bool ok_ = false;
  std::string why_;
};

class FaultTest : public burntest::BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.config.insert(o.config.end(), extraConfig.begin(), extraConfig.end());
    return o;
  }
  bool startAtSetUp() override { return false; }
  // The daemon ends before its file system goes.
  void TearDown() override {
    BurnTest::TearDown();
    fs.reset();
  }
  std::vector<std::string> extraConfig;
  std::unique_ptr<SmallFileSystem> fs;

  void startOrFail() { ASSERT_TRUE(instance().start()) << instance().startError() << instance().daemonOutput(); }

  // What a client that is not involved sees meanwhile: a greeting, a
  // session of its own, the status page.
  void othersAreServed() {
    auto other = session();
    upload(*other, "other.txt", "served\n");
    EXPECT_TRUE(other->command("quit").ok());
    EXPECT_TRUE(contains(webe2e::get(instance().port(), "/status.html").statusLine(), " 200 "));
  }
  // A disc burnt on the first writer with a blank in it, and the rest
  // served meanwhile.
  void burnsADisc(const std::string& marker) {
    sim({"insert", "0", "CD-R"});
    sim({"insert", "1", "CD-R"});
    auto c = sessionWith(marker);
    Reply burnt = c->command("burnSession", 120000);
    EXPECT_EQ(burnt.final, "OK cdrecord success") << burnt.dump();
    c->close();
    othersAreServed();
  }
};

TEST_F(FaultTest, AFullSpoolFileSystemRefusesTheUploadAndKeepsWhatItHas) {
  fs = std::make_unique<SmallFileSystem>("size=3m,mode=0700");
  SmallFileSystem& spool = *fs;
  if (!spool.ok()) GTEST_SKIP() << "no small file system for the spool: " << spool.why();
  // The disk, not the configured limit, is what runs out here.
  extraConfig = {"spoolDir=" + spool.path(), "reservedMBytes=0", "maxMBytesInSpoolDir=4000",
                 "maxMBytesPerSession=4000"};
  instance_ = std::make_unique<e2e::Instance>(options());
  startOrFail();

  auto c = session();
  std::string kept(1024 * 1024, 'k');
  upload(*c, "kept.bin", kept);
  ASSERT_TRUE(c->sendLine("putFile huge.bin " + std::to_string(4 * 1024 * 1024) + " 644 0"));
  ASSERT_TRUE(c->sendBytes(std::string(4 * 1024 * 1024, 'h')));
  Reply refused = c->readReply();
  EXPECT_EQ(refused.final, "ERR out of disk space") << refused.dump() << instance().log();
  // In step, with the first file whole and the room given back.
  EXPECT_TRUE(c->command("noop").ok());
  othersAreServed();
  std::string dir;
  for (const std::string& name : burntest::linesOf(e2e::runProgram({"/bin/ls", spool.path()}).output))
    if (burntest::readFile(spool.path() + "/" + name + "/track001/kept.bin") == kept) dir = name;
  ASSERT_FALSE(dir.empty()) << "the stored file is gone";
  EXPECT_NE(::access((spool.path() + "/" + dir + "/track001/huge.bin").c_str(), F_OK), 0)
      << "half of the refused file is kept";
  // With room made, the same upload goes through.
  upload(*c, "fits.bin", std::string(1024 * 1024, 'f'));
  EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FaultTest, ALogDirectoryThatTakesNothingIsSaidAndServesOn) {
  fs = std::make_unique<SmallFileSystem>("size=1m,mode=0755");
  SmallFileSystem& logs = *fs;
  if (!logs.ok()) GTEST_SKIP() << "no file system for the log: " << logs.why();
  ASSERT_TRUE(logs.makeReadOnly());
  extraConfig = {"logDir=" + logs.path()};
  instance_ = std::make_unique<e2e::Instance>(options());
  // No log to say it is ready: the port says it.
  ASSERT_TRUE(instance().start(5)) << instance().startError() << instance().daemonOutput();
  EXPECT_TRUE(contains(instance().daemonOutput(), "ARDserver: cannot write the log " + logs.path() + "/log: "))
      << instance().daemonOutput();

  burnsADisc("with no log");
  EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FaultTest, StatisticsFilesThatTakeNothingAreLoggedAndTheJobsGoOn) {
  instance_ = std::make_unique<e2e::Instance>(options());
  // Directories where the files belong: no one, root included, appends there.
  for (const char* name : {"sessions", "connects", "CDinfos"})
    ASSERT_EQ(::mkdir((instance().logDir() + "/" + name).c_str(), 0755), 0) << name;
  startOrFail();

  burnsADisc("no statistics");
  EXPECT_TRUE(waitForLog("cannot append to " + instance().logDir() + "/sessions: Is a directory")) << instance().log();
  EXPECT_TRUE(waitForLog("cannot append to " + instance().logDir() + "/connects: Is a directory")) << instance().log();
  EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FaultTest, AToolThatDiesFailsItsJobAndFreesTheWriter) {
  instance_ = std::make_unique<e2e::Instance>(options());
  startOrFail();
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  sim({"fault", "0", "die", "--once"});
  // Big enough to have a half-way for the tool to die at.
  auto dying = session();
  upload(*dying, "data.bin", std::string(3 * 1024 * 1024, 'd'));
  Reply failed = dying->command("burnSession", 120000);
  EXPECT_TRUE(failed.error()) << failed.dump();
  EXPECT_FALSE(failed.text().empty());
  // The same writer takes the next job.
  simQuietly({"eject", "0"});
  simQuietly({"eject", "1"});
  burnsADisc("after the death");
  EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FaultTest, AClientThatStopsReadingHoldsUpNobodyAndIsClosed) {
  extraConfig = {"replyTimeout=5"};
  instance_ = std::make_unique<e2e::Instance>(options());
  startOrFail();
  auto deaf = instance().connect(Connection::Entry::kArdp);
  ASSERT_TRUE(deaf->greeting().ok());
  // Far more replies than the socket buffers take, and none read.
  std::string flood;
  for (int i = 0; i < 800000; ++i) flood += "noop\n";
  std::thread sender([&] { deaf->sendBytes(flood); });
  Clock::time_point started = Clock::now();
  ASSERT_TRUE(waitForLog("command: <noop>"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  othersAreServed();
  EXPECT_TRUE(waitForLog("replies not taken for 5 s: the connection ends", 60000)) << instance().log().substr(0, 4000);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - started).count(), 5.0);
  deaf->close();
  sender.join();
  othersAreServed();
  EXPECT_EQ(instance().stop(), 0);
}

}  // namespace
