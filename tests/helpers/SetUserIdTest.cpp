// The helpers as the daemon installs them on a real system: owned by root,
// set-user-id, run by an ordinary user. Copies are made in a temporary
// folder; the tests run as root.
#include "HelperProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace helpertest;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;

// SetUp runs before each test, so every test gets fresh copies in its own folder, and a skip in
// SetUp keeps the test body from running.
class SetUserId : public testing::Test {
 protected:
  void SetUp() override {
    // The copies belong to whoever makes them, so only root can make copies that run with root's
    // rights.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to install set-user-id copies";
    // On a file system mounted nosuid the copies would run with the caller's rights, and the tests
    // would say nothing about the privileged case.
    struct statvfs info {};
    if (::statvfs(m_dir.path().c_str(), &info) != 0 || (info.f_flag & ST_NOSUID))
      GTEST_SKIP() << "the temporary folder ignores set-user-id bits";
    ::chmod(m_dir.path().c_str(), 0755);
    // The copies keep their file names, by which asNobody finds them. Mode 04755 lets everyone run
    // them, with the owner's rights.
    for (const char* program : {ARDVERIFY, ARDROOTGATE, SETSCHEDULER}) {
      std::string copy = m_dir / fs::path(program).filename().string();
      fs::copy_file(program, copy);
      ::chmod(copy.c_str(), 04755);
    }
    fs::create_directories(m_lab);
    ::chmod(m_lab.c_str(), 0755);
    writeFile(m_lab + "/sr0", "disc bytes");
    ::chmod((m_lab + "/sr0").c_str(), 0644);
  }

  // Runs an installed copy as nobody, with the lab's roots in the environment.
  Result asNobody(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{m_dir / program};
    argv.insert(argv.end(), args.begin(), args.end());
    Options options;
    options.asUser = nobody;
    // If a copy honoured these variables, the lab's sr0 would count as a device below /dev. The
    // tests expect the refusal that shows they were ignored.
    options.env = {"ARDENTIS_DEV_ROOT=" + m_lab, "ARDENTIS_PROC_ROOT=" + m_lab};
    return run(argv, options);
  }

  TempDir m_dir;
  // Built from m_dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string m_lab = m_dir / "lab";
};

TEST_F(SetUserId, VerifyOpensNothingButDrivesWithItsRights) {
  // A folder only root can enter: its contents are none of nobody's business.
  TempDir secret;
  fs::create_directories(secret / "folder");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // The last row names a folder that root could read. The expected "Permission denied" shows that
  // the source is opened with the rights of nobody, although the program is owned by root.
  const Case cases[] = {
      {"a lab drive: the lab's roots are ignored", {"-readISOHeader", "0", m_lab + "/sr0"}, "is not below /dev"},
      {"a root-only file", {"-readISOHeader", "0", "/etc/shadow"}, "is not below /dev"},
      {"a device that is no drive", {"-readISOHeader", "0", "/dev/null"}, "is not an optical drive's device"},
      {"a comparison with a root-only file as the disc", {m_lab, "/etc/shadow"}, "is not below /dev"},
      {"a source judged with the caller's rights", {secret / "folder", "/dev/null"}, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = asNobody("ARDverify", c.args);
    EXPECT_EQ(result.exitCode, 2) << result.text();
    // Exactly one line, the error, so nothing of a refused file's contents may appear beside it.
    ASSERT_EQ(result.lines.size(), 1u) << result.text();
    EXPECT_TRUE(result.lines[0].starts_with("error: ")) << result.text();
    EXPECT_NE(result.lines[0].find(c.error), std::string::npos) << result.text();
  }
}

TEST_F(SetUserId, RootGateIgnoresTheLabAndOtherUsers) {
  struct Case {
    const char* name;
    std::string uid;
    std::string error;
  };
  // The first row passes the check of the user id and must fail on the path; the second must fail
  // on the id, although its path is wrong too.
  const Case cases[] = {
      {"the caller's own user id", std::to_string(nobody), "is not below /dev"},
      {"another user's id", "4242", "only be prepared for the caller's own user id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = asNobody("ARDrootGate", {"-prepareDevice", "dev=" + m_lab + "/sr0", "uid=" + c.uid});
    EXPECT_EQ(result.exitCode, 1) << result.text();
    EXPECT_TRUE(result.has("error: ") && result.has(c.error)) << result.text();
    // A refusal must come before any change to the file: it still has the owner and the mode that
    // SetUp gave it.
    struct stat status {};
    ASSERT_EQ(::stat((m_lab + "/sr0").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
  }
}

TEST_F(SetUserId, SchedulerRaisesOnlyTheCallersProcesses) {
  struct Case {
    const char* name;
    std::optional<uid_t> owner;
    bool accepted;
  };
  const Case cases[] = {
      {"the caller's own process", nobody, true},
      {"root's process", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.asUser = c.owner;
    Child target({"/bin/sleep", "30"}, options);
    Result result = asNobody("setScheduler", {std::to_string(target.pid()), "RR", "20"});
    // Only the accepted case may be excused by the system. For root's process the helper itself
    // has to refuse.
    if (c.accepted && result.has("the system refused"))
      GTEST_SKIP() << "real-time scheduling is not allowed here: " << result.text();
    EXPECT_EQ(result.exitCode, c.accepted ? 0 : 1) << result.text();
    // Checks both directions: an accepted target must be round robin, a refused one must not be.
    EXPECT_EQ(::sched_getscheduler(target.pid()) == SCHED_RR, c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(result.has("belongs to another user")) << result.text();
    }
  }
}

}  // namespace
