// The daemon ended in the middle of its work and started again: killed
// (SIGKILL to its process group, as a service manager does when its time
// is up) or stopped with SIGTERM, during an upload, a wait for a medium, a
// burn and a verification. Afterwards every closed session is there with
// its counters, the writer of the interrupted job writes again, the job is
// in the history (as interrupted after a kill, with its user and size),
// and no file outside the spool and the log has changed.
#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "BurnSupport.h"
#include "WebSupport.h"
#include "config/Accounts.h"
#include "core/Files.h"

namespace {

using e2e::Connection;
using e2e::Reply;
using webe2e::contains;

// What an administrator's files look like: path, size, mode and time of
// every entry below the configuration, export and projects directories.
std::map<std::string, std::string> snapshot(const e2e::Instance& instance) {
  std::map<std::string, std::string> entries;
  for (const std::string& dir : {instance.configDir(), instance.exportDir(), instance.projectsDir()}) {
    walkTree(dir, [&](const std::string& path, const struct stat& st) {
      entries[path] = std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    });
  }
  return entries;
}

enum class Phase { kUpload, kWait, kBurn, kVerify };
enum class Ending { kKill, kTerm };

struct Case {
  const char* name;
  Phase phase;
  Ending ending;
  // The history line the job leaves (its result field), or "" for none.
  const char* history;
};

class KillRestartTest : public burntest::BurnTest, public ::testing::WithParamInterface<Case> {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.labInit = {"--writers", "1", "--readers", "0"};
    o.accounts = "joe:" + Accounts::hashPassword("secret").str() + ":\n";
    return o;
  }

  std::unique_ptr<Connection> joe() {
    auto c = instance().connect(Connection::Entry::kArdp);
    EXPECT_TRUE(c->greeting().ok());
    EXPECT_TRUE(c->command("setProtocol 4").ok());
    EXPECT_TRUE(c->command("login joe secret").ok());
    return c;
  }

  // Ends the daemon the case's way; its exit status.
  int end(Ending ending) {
    if (ending == Ending::kKill) {
      // The daemon made its own process group: the tools die with it.
      ::kill(-instance().pid(), SIGKILL);
    } else {
      instance().signal(SIGTERM);
    }
    return instance().waitExit(60000).value_or(-1);
  }

  // Until the status page shows the step.
  bool waitForStep(const char* step) {
    for (int i = 0; i < 600; ++i) {
      if (contains(webe2e::get(instance().port(), "/status.html").body(), step)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_P(KillRestartTest, NothingStoredIsLostAndTheWriterWritesAgain) {
  const Case& k = GetParam();
  // A session closed before, which must come through untouched.
  {
    auto c = joe();
    ASSERT_TRUE(c->command("newSession closed").ok());
    upload(*c, "a.txt", "aaa\n");
    upload(*c, "b.txt", "bbb\n");
    ASSERT_TRUE(c->command("closeSession").ok());
  }
  ::mkdir((instance().projectsDir() + "/joe").c_str(), 0755);
  std::map<std::string, std::string> before = snapshot(instance());
  size_t historyBefore = sessionsLines().size();

  sim({"speed", k.phase == Phase::kVerify ? "6" : "4"});
  auto c = joe();
  ASSERT_TRUE(c->command("newSession work").ok());
  std::string content(4 * 1024 * 1024, 'w');
  content.replace(0, 14, "restart-probe\n");
  std::vector<std::string> seen;
  if (k.phase == Phase::kUpload) {
    ASSERT_TRUE(c->command("putFileStart big.bin").ok());
    std::string piece(256 * 1024, 'p');
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c->sendLine("putFileContinue " + std::to_string(piece.size())));
      ASSERT_TRUE(c->sendBytes(piece));
      ASSERT_TRUE(c->readReply().ok());
    }
  } else {
    upload(*c, "data.bin", content);
    if (k.phase != Phase::kWait) sim({"insert", "0", "CD-R"});
    if (k.phase == Phase::kVerify) {
      ASSERT_TRUE(c->command("setVerify").ok());
    }
    ASSERT_TRUE(c->sendLine("burnSession"));
    ASSERT_TRUE(readUntil(*c, "HINT writer reserved", seen)) << ::testing::PrintToString(seen);
    if (k.phase == Phase::kBurn) {
      ASSERT_TRUE(waitForStep("writing (cdrecord)")) << instance().log();
      // The page may say so while the medium is still being looked at.
      ASSERT_TRUE(waitForLog("Server::run_cdrecord2")) << instance().log();
    }
    if (k.phase == Phase::kVerify) {
      ASSERT_TRUE(readUntil(*c, "HINT verifying", seen, 120000)) << instance().log();
    }
  }

  int status = end(k.ending);
  if (k.ending == Ending::kTerm) {
    EXPECT_EQ(status, 0) << instance().log();
    // The client's last line is whole: the job's own end, or the stop.
    std::vector<std::string> lines;
    while (std::optional<std::string> line = c->readLine(5000)) lines.push_back(*line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERR server is stopping") << ::testing::PrintToString(lines);
  }
  c->close();

  ASSERT_TRUE(instance().start()) << instance().startError() << instance().daemonOutput();
  // The log goes on from the first run: its ready lines are there already.
  ASSERT_TRUE(waitForLogCount("L1 listening on ", 2)) << instance().log();
  EXPECT_EQ(snapshot(instance()), before) << "files outside the spool changed";

  // The history: the job's own line, and after a kill its record.
  std::vector<std::string> history = sessionsLines();
  ASSERT_GE(history.size(), historyBefore);
  std::vector<std::string> added(history.begin() + static_cast<long>(historyBefore), history.end());
  if (*k.history == '\0') {
    EXPECT_TRUE(added.empty()) << ::testing::PrintToString(added);
  } else {
    ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added) << instance().log();
    std::regex line(
        std::string("\\d{8} \\d\\d:\\d\\d:\\d\\d joe +\\d\\d:\\d\\d:\\d\\d \\d\\d:\\d\\d:\\d\\d (\\d+) S ") +
        k.history + "( \\d+)?");  // a job's line ends with its number
    std::smatch m;
    ASSERT_TRUE(std::regex_match(added[0], m, line)) << added[0];
    if (std::string(k.history) == "interrupted") {
      EXPECT_EQ(std::stoll(m[1]), 4 * 1024 * 1024) << "the session's size\n" << added[0];
    }
  }
  // After a kill the status page's history shows it too.
  if (k.ending == Ending::kKill && *k.history) {
    EXPECT_TRUE(contains(webe2e::get(instance().port(), "/status.html").body(), "interrupted"));
  }

  // Both sessions are there with their counters.
  auto again = joe();
  Reply closed = again->command("getSessionInfo closed");
  EXPECT_TRUE(closed.hasLine("HINT files 2")) << closed.dump();
  Reply work = again->command("getSessionInfo work");
  EXPECT_TRUE(work.hasLine("HINT files 1")) << work.dump();
  if (k.phase == Phase::kUpload) {
    EXPECT_EQ(burntest::readFile(instance().spoolDir() + "/joe-work/track001/big.bin").size(), 512u * 1024);
  }

  // The writer writes again.
  sim({"speed", "fast"});
  simQuietly({"eject", "0"});
  sim({"insert", "0", "CD-R"});
  ASSERT_TRUE(again->command("newSession next").ok());
  upload(*again, "next.txt", "the next disc\n");
  Reply next = again->command("burnSession", 120000);
  EXPECT_EQ(next.final, "OK cdrecord success") << next.dump() << instance().log();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, KillRestartTest,
    ::testing::Values(Case{"KilledDuringAnUpload", Phase::kUpload, Ending::kKill, ""},
                      Case{"KilledWaitingForAMedium", Phase::kWait, Ending::kKill, "interrupted"},
                      Case{"KilledDuringABurn", Phase::kBurn, Ending::kKill, "interrupted"},
                      Case{"KilledDuringTheVerification", Phase::kVerify, Ending::kKill, "interrupted"},
                      Case{"StoppedDuringAnUpload", Phase::kUpload, Ending::kTerm, ""},
                      Case{"StoppedWaitingForAMedium", Phase::kWait, Ending::kTerm, "server_is_stopping"},
                      Case{"StoppedDuringABurn", Phase::kBurn, Ending::kTerm, "OK"},
                      Case{"StoppedDuringTheVerification", Phase::kVerify, Ending::kTerm, "OK"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
