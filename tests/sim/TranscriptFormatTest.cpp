// The lab prints what the real tools print: its programs' lines laid side
// by side with the transcripts of the real ones (tests/data/realtools), for
// the drives and cases the transcripts show.
#include <regex>
#include <sstream>

#include "SimHarness.h"

namespace simtest {
namespace {

// The output of a transcript, without the lines that describe it.
std::vector<std::string> transcriptLines(const std::string& name) {
  std::istringstream in(readFile(std::string(ARD_TEST_DATA) + "/realtools/" + name));
  std::vector<std::string> lines;
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (header && line.rfind("# ", 0) == 0) continue;
    header = false;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// The transcripts anonymised the authors' addresses.
std::string anonymised(const std::string& line) {
  return std::regex_replace(line, std::regex("<[^<>@ ]+@[^<> ]+>"), "<EMAIL>");
}

class TranscriptFormat : public LabTest {};

TEST_F(TranscriptFormat, WodimWarnsAboutPseudoScsiAddressesFirst) {
  std::vector<std::string> real = transcriptLines("wodim/msinfo-no-drive-thismachine.txt");
  std::vector<std::string> warning(real.begin(), real.begin() + 4);
  for (const char* dev : {"dev=0,0,0", "dev=0,2,0"}) {
    SCOPED_TRACE(dev);
    std::vector<std::string> lines = tool(Tools::cdrecord(), {dev, "-inq"}).lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), warning);
  }
  // Addressed by the device file, as the daemon does, there is none.
  EXPECT_FALSE(tool(Tools::cdrecord(), {"dev=" + dev(0), "-inq"}).has("pseudo SCSI"));
}

TEST_F(TranscriptFormat, TheInquiryAndTheScanOfTheOptiarc) {
  std::vector<std::string> real = transcriptLines("synth/inq-plain-optiarc.txt");
  std::vector<std::string> lab = tool(Tools::cdrecord(), {"dev=" + dev(0), "-inq"}).lines();
  for (const char* key : {"Vendor_info", "Identification", "Revision", "Device seems to be"})
    EXPECT_EQ(starting(lab, key), starting(real, key)) << key;
  // The scan line from the first quote on.
  std::string scanned = transcriptLines("wodim/scanbus-usb-optiarc-ad7560a-debian2021.txt")[1];
  std::string line = tool(Tools::cdrecord(), {"-scanbus"}).lines()[1];
  EXPECT_EQ(line.substr(line.find('\'')), scanned.substr(scanned.find('\'')));
}

TEST_F(TranscriptFormat, ProfileListsAsTheDrivesReportThem) {
  ardsim({"add", "writer", "--model", "DVD RW AW-G170S"});  // drive 3
  struct Case {
    int drive;
    const char* medium;
    const char* transcript;
  } cases[] = {
      {0, "CD-R", "wodim/write-data-tao-33mb-optiarc-debian2021.txt"},
      {3, "CD-RW", "wodim/checkdrive-awg170s-cdrw-ubuntu804.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript);
    ardsim({"insert", std::to_string(c.drive), c.medium});
    std::vector<std::string> real = transcriptLines(c.transcript);
    std::vector<std::string> lab = tool(Tools::cdrecord(), {"dev=" + dev(c.drive), "-v", "-checkdrive"}).lines();
    // Which profiles besides the medium's a drive marks as current is its
    // own business (the SONY marks CD-ROM too).
    auto unmarked = [](std::vector<std::string> lines) {
      for (std::string& l : lines)
        if (size_t at = l.find(" (current)"); at != std::string::npos) l = l.substr(0, at) + " ";
      return lines;
    };
    EXPECT_EQ(unmarked(starting(lab, "Profile: ")), unmarked(starting(real, "Profile: ")));
    EXPECT_EQ(starting(lab, "Current: "), starting(real, "Current: "));
  }
}

TEST_F(TranscriptFormat, DriveListAndCapabilities) {
  std::vector<std::string> real = transcriptLines("wodim/devices-two-drives-siduction.txt");
  ardsim({"init", "--force", "--writers", "1", "--readers", "1"});
  std::vector<std::string> lab = tool(Tools::cdrecord(), {"--devices"}).lines();
  ASSERT_EQ(lab.size(), real.size());
  EXPECT_EQ(lab[0], real[0]);
  EXPECT_EQ(lab[1], real[1]);
  EXPECT_EQ(lab.back(), real.back());
  std::regex device(R"(^\d+  dev='[^']+'\s+[rw-]{6} : '[^']+' '[^']+'$)");
  for (size_t i = 2; i + 1 < lab.size(); ++i) {
    EXPECT_TRUE(std::regex_match(real[i], device)) << real[i];
    EXPECT_TRUE(std::regex_match(lab[i], device)) << lab[i];
  }
  // Page 2A in the words of -prcap (wodim/prcap-hp-gh80n-github.txt).
  std::vector<std::string> prcap = tool(Tools::cdrecord(), {"dev=" + dev(0), "-prcap"}).lines();
  std::vector<std::string> page = transcriptLines("wodim/prcap-hp-gh80n-github.txt");
  for (const char* line : {"  Does write CD-R media", "  Does write DVD-R media", "  Does write DVD-RAM media",
                           "Drive capabilities, per MMC-3 page 2A:"}) {
    EXPECT_EQ(starting(prcap, line), starting(page, line)) << line;
  }
}

TEST_F(TranscriptFormat, MediainfoOnACdAndWithoutADevice) {
  ardsim({"insert", "0", "CD-R"});
  Result cd = tool(Tools::mediaInfo(), {dev(0)});
  EXPECT_EQ(cd.status, 252);
  EXPECT_EQ(cd.lines(), transcriptLines("synth/mediainfo-cd-r.txt"));
  Result none = tool(Tools::mediaInfo(), {"/dev/sr7"});
  EXPECT_EQ(none.status, 130);  // 128 + ENOENT, as the header of the transcript says
  std::string expected = transcriptLines("dvd+rw-mediainfo/no-device-thismachine.txt")[0];
  EXPECT_EQ(none.lines(), std::vector<std::string>{std::regex_replace(expected, std::regex("sr0"), "sr7")});
}

TEST_F(TranscriptFormat, DvdToolFailures) {
  // growisofs without a device.
  Result none = tool(Tools::growisofs(), {"-Z", "/dev/sr7", "-R", "."});
  EXPECT_EQ(none.status, 130);
  std::string real = transcriptLines("growisofs/no-device-thismachine.txt")[0];
  EXPECT_EQ(none.lines(), std::vector<std::string>{std::regex_replace(real, std::regex("sr0"), "sr7")});
  // A failed WRITE as growisofs 7.1 words it.
  std::regex writeFailed(
      R"(^:-\[ WRITE@LBA=[0-9a-f]+h failed with SK=[0-9A-F]+h/ASC=[0-9A-F]+h/ACQ=[0-9A-F]+h\]: .+$)");
  for (const std::string& l :
       starting(transcriptLines("growisofs/write-fail-48pct-flush-no-medium-ubuntu.txt"), ":-[ WRITE"))
    EXPECT_TRUE(std::regex_match(l, writeFailed)) << l;
  std::string tree = makeTree("t", {{"a.txt", std::string(300000, 'a')}});
  ardsim({"insert", "1", "DVD+R"});
  ardsim({"fault", "1", "write-error"});
  Result failed = tool(Tools::growisofs(), {"-Z", dev(1), "-R", tree});
  EXPECT_EQ(failed.status, 5);
  std::vector<std::string> lines = starting(failed.lines(), ":-");
  ASSERT_EQ(lines.size(), 2u) << failed.out;
  EXPECT_TRUE(std::regex_match(lines[0], writeFailed)) << lines[0];
  EXPECT_EQ(lines[1], transcriptLines("growisofs/write-fail-48pct-flush-no-medium-ubuntu.txt")[5]);
  // dvd+rw-format without a device: the same lines, and exit 0.
  Result format = tool(Tools::dvdFormat(), {"/dev/sr7"});
  EXPECT_EQ(format.status, 0);
  std::vector<std::string> expected;
  for (const std::string& l : transcriptLines("dvd+rw-format/no-device-thismachine.txt"))
    expected.push_back(std::regex_replace(l, std::regex("sr0"), "sr7"));
  std::vector<std::string> got;
  for (const std::string& l : format.lines()) got.push_back(anonymised(l));
  EXPECT_EQ(got, expected);
}

TEST_F(TranscriptFormat, NoLabIsNoDrive) {
  // Without a lab the lab's wodim has no drive, as on this machine.
  Command c = command(Tools::cdrecord(), {"-scanbus"});
  c.env = {"ARDSIM_DIR=" + scratch("nolab")};
  Result r = run(c);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.lines(), transcriptLines("wodim/scanbus-no-drive-thismachine.txt"));
  Result version = tool(Tools::cdrecord(), {"-version"});
  EXPECT_EQ(version.lines(), transcriptLines("wodim/version-wodim1111-thismachine.txt"));
}

}  // namespace
}  // namespace simtest
