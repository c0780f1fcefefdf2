// The daemon and ardburn against what the real recording tools printed on
// real drives: a replaying stand-in (ardreplay) takes the place of the
// lab's cdrecord, growisofs and dvd+rw-mediainfo and prints, for every
// call, the transcript (tests/data/realtools) of the real tool in that
// situation, with a real tool's pacing and exit status. The rest (mkisofs,
// the device files) is the lab's.
#include <unistd.h>

#include "ClientSupport.h"

using clienttest::ArdburnTest;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string realtool(const std::string& name) { return std::string(ARD_TEST_DATA) + "/realtools/" + name; }

// A stand-in that logs its arguments and replays what the file named by
// the call's kind (in dir, "<kind>.replay") says: "[ardreplay options]
// TRANSCRIPT...".
std::string standIn(const std::string& dir, const std::string& tool, const std::string& kinds) {
  return "#!/bin/sh\nd='" + dir + "'\necho \"$*\" >> \"$d/" + tool + ".calls\"\ncase \" $* \" in\n" + kinds +
         "esac\n# shellcheck disable=SC2046\nexec '" + ARD_REPLAY + "' $(cat \"$d/$k.replay\")\n";
}

}  // namespace

class RealToolsTest : public ArdburnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = ArdburnTest::options();
    replays_ = std::make_unique<testsupport::TempTree>("ardreplay-e2e");
    dir_ = replays_->path();
    write("cdrecord", standIn(dir_, "cdrecord",
                              "  *\" -version \"*) k=version ;;\n  *\" -help \"*) k=help ;;\n"
                              "  *\" --devices \"*) k=devices ;;\n  *\" -scanbus \"*) k=scanbus ;;\n"
                              "  *\" -inq -V \"*) k=inq-V ;;\n  *\" -inq \"*) k=inq ;;\n"
                              "  *\" -prcap \"*) k=prcap ;;\n  *\" -checkdrive \"*) k=checkdrive ;;\n"
                              "  *\" -atip \"*) k=atip ;;\n  *\" -toc \"*) k=toc ;;\n  *\" -msinfo \"*) k=msinfo ;;\n"
                              "  *\" -eject \"*|*\" -load \"*) k=tray ;;\n  *) k=write ;;\n"));
    write("growisofs", standIn(dir_, "growisofs", "  *\" -version \"*) k=growisofs-version ;;\n  *) k=growisofs ;;\n"));
    write("mediainfo", standIn(dir_, "mediainfo", "  *) k=mediainfo ;;\n"));
    ::chmod((dir_ + "/cdrecord").c_str(), 0755);
    ::chmod((dir_ + "/growisofs").c_str(), 0755);
    ::chmod((dir_ + "/mediainfo").c_str(), 0755);
    // What wodim 1.1.11 prints for a USB drive on Debian, and the Optiarc's
    // own reports (its profile list and ATIP as shown when writing).
    replay("version", {"wodim/version-wodim1111-thismachine.txt"});
    replay("help", {"wodim/help-wodim1111-thismachine.txt"});
    replay("devices", {"synth/empty.txt"});
    replay("scanbus", {"wodim/scanbus-usb-optiarc-ad7560a-debian2021.txt"});
    replay("inq", {"synth/inq-plain-optiarc.txt"});
    replay("inq-V", {"synth/inq-V-disc-present.txt"});
    replay("prcap", {"synth/inq-plain-optiarc.txt"});
    replay("checkdrive", {"wodim/write-data-tao-33mb-optiarc-debian2021.txt"});
    replay("atip", {"wodim/write-data-tao-33mb-optiarc-debian2021.txt"});
    replay("toc", {"synth/toc-blank.txt"}, "--status 255");
    replay("msinfo", {"synth/msinfo-blank.txt"}, "--status 255");
    replay("tray", {"synth/empty.txt"});
    replay("write", {"wodim/write-data-tao-33mb-optiarc-debian2021.txt"}, "--drain --progress-cr");
    replay("growisofs-version", {"growisofs/version-thismachine.txt"});
    replay("growisofs", {"growisofs/write-iso-progress-freebsd-hellosystem102.txt"}, "--progress-cr");
    replay("mediainfo", {"synth/mediainfo-cd-r.txt"}, "--status 252");
    o.config.push_back("cdrecordSimulationPath=" + dir_ + "/cdrecord");
    o.config.push_back("growisofsSimulationPath=" + dir_ + "/growisofs");
    o.config.push_back("dvd+rw-mediainfoPath=" + dir_ + "/mediainfo");
    return o;
  }

  void SetUp() override {
    ArdburnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
    joe_ = account("joe", "secret");
  }

  void TearDown() override {
    ArdburnTest::TearDown();
    replays_.reset();
  }

  void write(const std::string& name, const std::string& text) { testsupport::writeFile(dir_ + "/" + name, text); }

  // What the stand-in prints for one kind of call.
  void replay(const std::string& kind, const std::vector<std::string>& transcripts, const std::string& options = "") {
    std::string line = "--delay 2 " + options;
    for (const std::string& t : transcripts) line += " " + realtool(t);
    write(kind + ".replay", line + "\n");
  }

  std::string calls(const std::string& tool) { return clienttest::readFile(dir_ + "/" + tool + ".calls"); }

  std::string burn(const std::vector<std::string>& more, int expectedStatus) {
    file("disc/readme.txt", "a disc for the real tools\n");
    std::vector<std::string> args = joe_;
    args.insert(args.end(), {"burn", work_ + "/disc"});
    args.insert(args.end(), more.begin(), more.end());
    e2e::ProgramResult r = ardburn(args, 300);
    EXPECT_EQ(r.status, expectedStatus) << r.output;
    return r.output;
  }

  std::unique_ptr<testsupport::TempTree> replays_;
  std::string dir_;
  std::vector<std::string> joe_;
};

TEST_F(RealToolsTest, DiscoveryDescribesTheDriveByItsOwnReports) {
  e2e::ProgramResult r = ardburn({"drives"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The full name from "Identification", every DVD kind from the profile
  // list (the name alone once gave only DVD-R and DVD-RW).
  EXPECT_TRUE(contains(r.output, "Optiarc DVD RW AD-7560A DX09")) << r.output;
  EXPECT_TRUE(contains(r.output, "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW")) << r.output;
  // Every call names the drive by its device file: no pseudo-SCSI address.
  std::string device = "dev=" + instance().labDir() + "/dev/sr0";
  std::istringstream lines(calls("cdrecord"));
  int addressed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!contains(line, "dev=")) continue;
    ++addressed;
    EXPECT_TRUE(contains(line, device)) << line;
  }
  EXPECT_GE(addressed, 3) << calls("cdrecord");
}

TEST_F(RealToolsTest, ACdIsWrittenAsWodimReportsIt) {
  std::string output = burn({}, 0);
  EXPECT_TRUE(contains(output, "\nwriting")) << output;
  EXPECT_TRUE(contains(output, "done\n")) << output;
  // What the medium is (a CD-R by its current profile), then its table of
  // contents: wodim's "Cannot read TOC header" makes it blank, so no
  // session numbers are needed.
  std::string asked = calls("cdrecord");
  EXPECT_LT(asked.find(" -v -atip"), asked.find(" -toc")) << asked;
  EXPECT_FALSE(contains(asked, " -msinfo")) << asked;
  EXPECT_TRUE(contains(asked, " -data -")) << asked;
}

TEST_F(RealToolsTest, ASessionIsAddedWhereWodimSaysTheNextOneStarts) {
  // The disc's first session, for mkisofs to import.
  file("first/old.txt", "the first session\n");
  std::string image = work_ + "/first.iso";
  e2e::ProgramResult made = e2e::runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-o", image, work_ + "/first"});
  ASSERT_EQ(made.status, 0) << made.output;
  sim({"insert", "0", "CD-R", "--from", image, "--open"});
  replay("toc", {"synth/toc-cd-one-session.txt"});
  // The numbers come after lines of other things, as with wodim's warning.
  replay("msinfo", {"wodim/write-pseudo-scsi-warning-awg170s-ubuntu804.txt", "synth/msinfo-cd-one-session.txt"});
  std::string output = burn({"--multi"}, 0);
  std::string log = instance().log();
  // mkisofs was told where the new session goes and where the old one is.
  EXPECT_TRUE(contains(log, "\"-C\"")) << "no -C in the log";
  EXPECT_TRUE(contains(log, "\"0,28495\"")) << "not the numbers of -msinfo";
  EXPECT_TRUE(contains(log, "\"-M\"")) << "the earlier session is not imported";
}

TEST_F(RealToolsTest, ADvdIsWrittenAsGrowisofsReportsIt) {
  replay("atip", {"synth/empty.txt"});
  replay("mediainfo", {"dvd+rw-mediainfo/dvd+r-blank-liteon-usb-ubuntu804.txt"});
  std::string output = burn({"--medium", "DVD+R"}, 0);
  EXPECT_TRUE(contains(output, "done\n")) << output;
  // The blank DVD+R dvd+rw-mediainfo reported gets a new session.
  EXPECT_TRUE(contains(calls("growisofs"), "-Z ")) << calls("growisofs");
}

TEST_F(RealToolsTest, AFailedDvdWriteEndsWithGrowisofsOwnWords) {
  replay("atip", {"synth/empty.txt"});
  replay("mediainfo", {"dvd+rw-mediainfo/dvd-r-blank-gsah31n-ubuntu2017.txt"});
  replay("growisofs", {"growisofs/write-fail-wrlba-sk0-debian794868-quoted.txt"}, "--status 5");
  std::string output = burn({"--medium", "DVD-R"}, 1);
  const std::string words = ":-[ WRITE@LBA=19c70h failed with SK=0h/ASC=00h/ACQ=03h]: Input/output error";
  EXPECT_TRUE(contains(output, words)) << output;
  // The history has the same words.
  EXPECT_TRUE(contains(clienttest::readFile(instance().logDir() + "/sessions"), "WRITE@LBA=19c70h"))
      << clienttest::readFile(instance().logDir() + "/sessions");
}
