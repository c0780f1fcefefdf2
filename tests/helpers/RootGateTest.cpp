// ARDrootGate over a fake proc root and a lab dev root.
#include "HelperProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace helpertest;
namespace fs = std::filesystem;

namespace {

// Neither 0 nor the other test user, so a change of owner away from root always shows.
constexpr uid_t daemonUser = 4242;
constexpr uid_t nobody = 65534;

// The folder is declared before the two paths because they are built from it, in declaration
// order. Each lab has its own temporary folder, so files made for one table row cannot influence
// the next.
struct GateLab {
  TempDir dir;
  std::string dev = dir / "dev";
  std::string proc = dir / "proc";

  GateLab() {
    fs::create_directories(dev);
    fs::create_directories(proc);
  }

  Result gate(const std::vector<std::string>& args, std::optional<uid_t> asUser = std::nullopt) const {
    std::vector<std::string> argv{ARDROOTGATE};
    argv.insert(argv.end(), args.begin(), args.end());
    Options options;
    // The two variables point the gate at the lab's folders instead of the system's own.
    options.env = {"ARDENTIS_DEV_ROOT=" + dev, "ARDENTIS_PROC_ROOT=" + proc};
    options.asUser = asUser;
    return run(argv, options);
  }

  void ide(const std::string& name, const std::string& media, const std::string& driver) const {
    fs::create_directories(proc + "/ide/" + name);
    // An empty media or driver leaves that file out while the device folder still exists, which is
    // how a row describes an incomplete device.
    if (!media.empty()) writeFile(proc + "/ide/" + name + "/media", media + "\n");
    if (!driver.empty()) writeFile(proc + "/ide/" + name + "/driver", driver + "\n");
  }

  // A file the gate must not touch unless it accepts it: root's, mode 0440.
  std::string file(const std::string& path) const {
    // Parent folders are made as needed, so a row can ask for a path below a folder that does not
    // exist yet, inside or outside the dev root.
    fs::create_directories(fs::path(path).parent_path());
    // Written before the mode is narrowed. The chmod then sets 0440 exactly, whatever the umask,
    // and the later checks compare against that value.
    writeFile(path, "disc bytes");
    ::chmod(path.c_str(), 0440);
    return path;
  }

  // Returns false where the system refuses to make device nodes; the rows turn that into an empty
  // path, and the loop skips them.
  bool node(const std::string& path, mode_t type, unsigned major, unsigned minor) const {
    return ::mknod(path.c_str(), type | 0440, ::makedev(major, minor)) == 0;
  }
};

TEST(RootGateList, PrintsDeviceMediaAndDriverOfEveryIdeDevice) {
  struct Case {
    const char* name;
    std::function<void(const GateLab&)> setup;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no /proc/ide", [](const GateLab&) {}, {}},
      {"a disk, CD-ROMs with and without SCSI emulation, a device without media",
       [](const GateLab& lab) {
         // Only the first word of the driver file is expected in the output, without the version
         // text.
         lab.ide("hda", "disk", "ide-disk version 1.18");
         // Without a media file the device must be left out of the list, although its driver is
         // known.
         lab.ide("hdb", "", "ide-disk version 1.18");
         lab.ide("hdc", "cdrom", "ide-cdrom version 4.61");
         lab.ide("hdd", "cdrom", "ide-scsi version 0.93");
         // A missing driver, unlike missing media, keeps the device in the list, shown as unknown.
         lab.ide("hdq", "cdrom", "");
         // This folder sits beside the devices but is not one, so it must not produce a line.
         fs::create_directories(lab.proc + "/ide/drivers");
       },
       {"/dev/hda disk ide-disk", "/dev/hdc cdrom ide-cdrom", "/dev/hdd cdrom ide-scsi", "/dev/hdq cdrom unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateLab lab;
    c.setup(lab);
    Result result = lab.gate({"-listIDEDevices"});
    EXPECT_EQ(result.exitCode, 0) << result.text();
    // The lists are compared whole, so an extra line or another order fails too. With no ide
    // folder at all, the gate must print nothing and still exit with 0.
    EXPECT_EQ(result.lines, c.lines);
  }
}

TEST(RootGatePrepare, GivesOnlyOpticalDrivesToTheUser) {
  // Without root, the files would not belong to uid 0, and handing them to another user would fail
  // for reasons the rows do not mean to test.
  ASSERT_EQ(::getuid(), 0u) << "these tests change owners and run as root";
  struct Case {
    const char* name;
    // Makes what the argument names; returns dev=PATH's path, empty when
    // the node cannot be made here.
    std::function<std::string(const GateLab&)> setup;
    // Kept as text so that rows can pass malformed values. 4294967295 is a number but equals uid_t
    // -1, which chown takes as "leave the owner unchanged", so it must be refused.
    std::string uid;
    bool accepted;
    // Unset means the gate runs as root, like the test itself; only the last row sets it.
    std::optional<uid_t> asUser = std::nullopt;
  };
  // A path the gate accepts, shared by the uid rows so that only the uid or the caller can cause
  // their refusal.
  auto labFile = [](const GateLab& lab) { return lab.file(lab.dev + "/sr0"); };
  const std::string user = std::to_string(daemonUser);
  const Case cases[] = {
      {"a lab drive file srN", labFile, user, true},
      {"a lab drive file scdN", [](const GateLab& lab) { return lab.file(lab.dev + "/scd1"); }, user, true},
      {"a SCSI CD-ROM block device",
       [](const GateLab& lab) { return lab.node(lab.dev + "/sr8", S_IFBLK, 11, 0) ? lab.dev + "/sr8" : ""; }, user,
       true},
      {"an IDE CD-ROM",
       [](const GateLab& lab) {
         // Gives hdc its cdrom media entry. The IDE disk row below differs in that entry, as the
         // name hdc alone does not tell a drive from a disk.
         lab.ide("hdc", "cdrom", "ide-cdrom");
         return lab.node(lab.dev + "/hdc", S_IFBLK, 22, 0) ? lab.dev + "/hdc" : "";
       },
       user, true},
      {"a link to a file outside the root",
       [](const GateLab& lab) {
         // The loop finds this file again by the name "secret" to check that it was left alone;
         // another name would silently turn that check off.
         std::string secret = lab.file(lab.dir / "secret");
         fs::create_symlink(secret, lab.dev + "/sr2");
         return lab.dev + "/sr2";
       },
       user, false},
      {"a path outside the root", [](const GateLab& lab) { return lab.file(lab.dir / "elsewhere/sr0"); }, user, false},
      {"a path that climbs out of the root",
       [](const GateLab& lab) {
         // The path begins with the dev root as text but leads to a file outside it, so comparing
         // prefixes alone would accept it.
         lab.file(lab.dir / "elsewhere/sr0");
         return lab.dev + "/../elsewhere/sr0";
       },
       user, false},
      {"a drive file in a folder below the root", [](const GateLab& lab) { return lab.file(lab.dev + "/sub/sr0"); },
       user, false},
      {"a file that is not a drive", [](const GateLab& lab) { return lab.file(lab.dev + "/notes.txt"); }, user, false},
      {"a folder named like a drive",
       [](const GateLab& lab) {
         fs::create_directories(lab.dev + "/sr5");
         return lab.dev + "/sr5";
       },
       user, false},
      {"a drive file with a second link",
       [](const GateLab& lab) {
         std::string path = lab.file(lab.dev + "/sr3");
         // Both names share one inode, so a new owner or mode would also reach the file under its
         // name outside the root.
         fs::create_hard_link(path, lab.dir / "other-name");
         return path;
       },
       user, false},
      {"a relative path",
       [](const GateLab& lab) {
         // A proper drive file does exist in the dev root, so the row fails if the gate completes
         // the bare name with that root.
         lab.file(lab.dev + "/sr0");
         return std::string("sr0");
       },
       user, false},
      {"a missing file", [](const GateLab& lab) { return lab.dev + "/sr7"; }, user, false},
      {"a disk's block device",
       [](const GateLab& lab) { return lab.node(lab.dev + "/sda", S_IFBLK, 8, 0) ? lab.dev + "/sda" : ""; }, user,
       false},
      {"an IDE disk",
       [](const GateLab& lab) {
         lab.ide("hda", "disk", "ide-disk");
         return lab.node(lab.dev + "/hda", S_IFBLK, 3, 0) ? lab.dev + "/hda" : "";
       },
       user, false},
      {"a partition of an IDE CD-ROM's interface",
       [](const GateLab& lab) {
         lab.ide("hdc", "cdrom", "ide-cdrom");
         // Same major number as the accepted hdc, but minor 1 instead of 0, and a name with a
         // digit behind it.
         return lab.node(lab.dev + "/hdc1", S_IFBLK, 22, 1) ? lab.dev + "/hdc1" : "";
       },
       user, false},
      {"a character device",
       [](const GateLab& lab) { return lab.node(lab.dev + "/sg0", S_IFCHR, 21, 0) ? lab.dev + "/sg0" : ""; }, user,
       false},
      {"uid not a number", labFile, "abc", false},
      {"uid negative", labFile, "-1", false},
      {"uid empty", labFile, "", false},
      {"uid with a blank", labFile, " 42", false},
      {"uid with trailing text", labFile, "42x", false},
      {"uid of no user (-1)", labFile, "4294967295", false},
      {"uid too large", labFile, "99999999999", false},
      {"a caller preparing for another user", labFile, user, false, nobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateLab lab;
    std::string path = c.setup(lab);
    if (path.empty()) {
      std::printf("[ NOTE ] %s: device nodes cannot be made here, row skipped\n", c.name);
      continue;
    }
    struct stat before {};
    // Taken before the gate runs, as the reference for refused rows. stat follows links, so for
    // the link row it describes the target.
    bool existed = ::stat(path.c_str(), &before) == 0;
    if (c.asUser)  // let the other user reach the programs and files
      ::chmod(lab.dir.path().c_str(), 0755);

    Result result = lab.gate({"-prepareDevice", "dev=" + path, "uid=" + c.uid}, c.asUser);
    struct stat after {};
    bool exists = ::stat(path.c_str(), &after) == 0;
    if (c.accepted) {
      EXPECT_EQ(result.exitCode, 0) << result.text();
      // If stat failed, the zeroed structure would make the next two checks misleading. The ASSERT
      // ends the whole test, later rows included.
      ASSERT_TRUE(exists);
      EXPECT_EQ(after.st_uid, daemonUser);
      // The mask drops the file type bits, so the same check serves plain files and block devices.
      // The mode has to move from 0440 to 0640.
      EXPECT_EQ(after.st_mode & 07777, 0640u);
    } else {
      // Exactly 1 is required, so a gate ended by a signal, which gives -1, does not pass for a
      // refusal.
      EXPECT_EQ(result.exitCode, 1) << result.text();
      EXPECT_FALSE(result.linesStarting("error: ").empty()) << result.text();
      // A refusal must neither create a missing path nor remove an existing one.
      ASSERT_EQ(exists, existed);
      if (exists) {
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
      }
    }
    // Runs after accepted and refused rows alike, but has an effect only where the setup made the
    // file.
    if (std::string secret = lab.dir / "secret"; fs::exists(secret)) {
      struct stat status {};
      ::stat(secret.c_str(), &status);
      EXPECT_EQ(status.st_uid, 0u);
      EXPECT_EQ(status.st_mode & 07777, 0440u);
    }
  }
}

TEST(RootGateArguments, UnknownOrIncompleteGiveTheUsage) {
  // One lab serves all the rows because none of them may change anything; the owner check at the
  // end of each row confirms it.
  GateLab lab;
  std::string drive = lab.file(lab.dev + "/sr0");
  // Rows that name the drive use one the gate would otherwise accept, so only the shape of the
  // arguments is wrong: one missing, doubled, misnamed or left over.
  const std::vector<std::string> cases[] = {
      {},
      {"-help"},
      {"-listIDEDevices", "extra"},
      {"-prepareDevice"},
      {"-prepareDevice", "dev=" + drive},
      {"-prepareDevice", "uid=42"},
      {"-prepareDevice", "dev=" + drive, "dev=" + drive},
      {"-prepareDevice", "device=" + drive, "uid=42"},
      {"-prepareDevice", "dev=" + drive, "uid=42", "extra"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE("ARDrootGate" + shown);
    Result result = lab.gate(args);
    EXPECT_EQ(result.exitCode, 1) << result.text();
    EXPECT_FALSE(result.linesStarting("usage: ").empty()) << result.text();
    struct stat status {};
    ASSERT_EQ(::stat(drive.c_str(), &status), 0);
    // Still root's, so the gate refused the arguments before it touched the drive.
    EXPECT_EQ(status.st_uid, 0u);
  }
}

}  // namespace
