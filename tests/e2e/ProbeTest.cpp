// ARDserver --probe against the lab: what the installed daemon reports of
// each drive with the configuration of an instance, and of none.
#include "ClientSupport.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ProbeTest : public e2e::InstanceTest {
 protected:
  // The probe runs instead of the daemon, with the instance's files.
  bool startAtSetUp() override { return false; }

  // Runs the installed program to its end and hands back its exit status and output. The
  // environment starts as the instance's own; the lines added point both tool directories at the
  // instance's tools, and the configuration file is named twice, in ARDserverConfig and in
  // --config. Whatever a test wants the probe to find must be set up before this call.
  e2e::ProgramResult probe() {
    Instance& i = *instance_;
    std::vector<std::string> env = i.environment();
    env.push_back("BINDIR=" + i.toolsDir());
    env.push_back("TOOLSDIR=" + i.toolsDir());
    env.push_back("ARDserverConfig=" + i.configFile());
    return e2e::runProgram({i.prefix() + "/sbin/ARDserver", "--probe", "--config=" + i.configFile()}, env);
  }

  using Instance = e2e::Instance;
};

TEST_F(ProbeTest, EveryDriveWithWhatItWritesAndHolds) {
  if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  instance().ardsim({"insert", "0", "CD-RW"});
  instance().ardsim({"insert", "1", "DVD+R DL"});
  e2e::ProgramResult r = probe();
  EXPECT_EQ(r.status, 0) << r.output;
  // Fragments searched for one by one anywhere in the output, so neither their order nor the drive
  // a line belongs to is checked.
  const char* expected[] = {
      "drive 1: TOSHIBA DVD-ROM SD-R2102 1A15",
      "  writes:           nothing (a reading drive)",
      "drive 2: Optiarc DVD RW AD-7560A DX09",
      "  writes:           CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-R DL, DVD+R DL, DVD-RAM",
      "  reads:            CD, DVD",
      "  medium:           CD-RW",
      "  medium:           DVD+R DL, blank",
      "may read and write it",
      "3 drives, 2 ready to write",
  };
  for (const char* line : expected) EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  EXPECT_TRUE(contains(r.output, "dev=" + instance().labDir() + "/dev/sr0 (bus 0,0,0)")) << r.output;
  EXPECT_FALSE(contains(r.output, "problem:")) << r.output;
}

TEST_F(ProbeTest, NoDriveSaysSoAndWhy) {
  if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  // Makes the lab anew with no drives at all, so this has to come before the probe.
  instance().ardsim({"init", "--force", "--writers", "0", "--readers", "0"});
  e2e::ProgramResult r = probe();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "no drive: Cannot autodetect a writer.")) << r.output;
  EXPECT_TRUE(contains(r.output, "see README, Real drives")) << r.output;
}

TEST_F(ProbeTest, ADeviceTheServiceUserCannotOpenIsAProblemWithItsFix) {
  if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
  // The service user the daemon becomes, whoever runs the probe.
  testsupport::writeFile(instance().configFile() + "-root", "user=nobody\ngroup=nogroup\n");
  // Mode 0666 lets any user open these two, while 0644 on sr1 leaves others reading only. The
  // probe wants both reading and writing, so sr1 alone is the problem: of the two drives that
  // could write, one stays ready.
  for (const char* device : {"/dev/sr0", "/dev/sr2"}) ::chmod((instance().labDir() + device).c_str(), 0666);
  ::chmod((instance().labDir() + "/dev/sr1").c_str(), 0644);
  e2e::ProgramResult r = probe();
  // A problem with one drive does not make the exit status 1 as long as another can write.
  EXPECT_EQ(r.status, 0) << "drive 2 still writes\n" << r.output;
  EXPECT_TRUE(
      contains(r.output, "nobody (the service user) may not read and write " + instance().labDir() + "/dev/sr1"))
      << r.output;
  EXPECT_TRUE(
      contains(r.output, "  fix:              chmod g+rw " + instance().labDir() + "/dev/sr1 and adduser nobody "))
      << r.output;
  EXPECT_TRUE(contains(r.output, "3 drives, 1 ready to write, 1 problem")) << r.output;
}

TEST_F(ProbeTest, WithTheRealToolsAMachineWithoutDrivesSaysSo) {
  if (::access("/dev/sr0", F_OK) == 0) GTEST_SKIP() << "this machine has a drive";
  if (::access("/usr/bin/wodim", X_OK) != 0) GTEST_SKIP() << "wodim is not installed";
  // Simulation off, the internal copies standing for Debian's programs.
  std::string tools = instance().root() + "/realtools";
  ::mkdir(tools.c_str(), 0755);
  // symlink() does not look at its target, so a missing cdrdao or genisoimage does not fail here;
  // only wodim was checked above.
  for (auto [name, target] :
       {std::pair{"cdrecord", "/usr/bin/wodim"}, {"cdrdao", "/usr/bin/cdrdao"}, {"mkisofs", "/usr/bin/genisoimage"}})
    EXPECT_EQ(::symlink(target, (tools + "/" + name).c_str()), 0);
  std::string config = clienttest::readFile(instance().configFile());
  // The 13 characters are the length of "simulation=on". The configuration must contain that text:
  // replace() throws std::out_of_range when find() returns npos.
  config.replace(config.find("simulation=on"), 13, "simulation=off");
  testsupport::writeFile(instance().configFile(), config);
  // Not probe(), since TOOLSDIR has to name the links while BINDIR stays with the instance's
  // tools. The configuration comes from ARDserverConfig alone here.
  e2e::ProgramResult r = e2e::runProgram({instance().prefix() + "/sbin/ARDserver", "--probe"},
                                         {"ARDserverConfig=" + instance().configFile(), "TOOLSDIR=" + tools,
                                          "BINDIR=" + instance().toolsDir(), "ARDENTIS_DEV_ROOT=/dev"});
  EXPECT_EQ(r.status, 1) << r.output;
  // The newline after the path makes sure the whole path is compared.
  EXPECT_TRUE(contains(r.output, "  cdrecord          " + tools + "/cdrecord\n")) << "the real wodim\n" << r.output;
  EXPECT_TRUE(contains(r.output, "\nno drive: ")) << r.output;
}

}  // namespace
