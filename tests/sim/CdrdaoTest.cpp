// cdrdao-dummy copy from the reading drive to a writer, with the daemon's
// argument list, the lines its parser reads and its exit status.
#include <cstdio>

#include "SimHarness.h"

namespace simtest {
namespace {

// Runs cdrdao copies between simulated drives and checks the printed lines, the exit status and
// the disc that results. Tests load a source and a target with ardsim, start the copy, then look
// at the target through its device file, statusLine() or a table of contents. The copy() helper
// supplies the full argument list, while the table of refused commands calls the tool directly to
// control each argument.
class Cdrdao : public LabTest {
 protected:
  // The daemon's argument list with the default cdrdaoArgs.
  Result copy(const std::string& source, const std::string& target, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"copy",     "-n",         "--on-the-fly", "--source-driver", "generic-mmc-raw",
                                  "--driver", "generic-mmc"};
    // Extra options go after the command word and before the device options, so --simulate reaches
    // cdrdao as an option of copy.
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--speed", "8", "-v", "2", "--source-device", source, "--device", target});
    return tool(Tools::cdrdao(), args);
  }

  std::string master() {
    // The 1,500,000-byte file makes the image a little over one megabyte, so the progress lines
    // have a total of 1 MB to count towards.
    return makeImage("master.iso", makeTree("m", {{"song.txt", "la la"}, {"big.bin", std::string(1500000, 'b')}}));
  }
};

TEST_F(Cdrdao, CopiesTheMasterOntoTheBlankDisc) {
  std::string image = master();
  ardsim({"insert", "2", "CD-ROM", "--from", image});
  ardsim({"insert", "0", "CD-R"});
  Result r = copy("0,2,0", "0,0,0");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.lines()[0], "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>");
  // The daemon's parser: a data track 1, then progress with a buffer fill.
  bool dataTrack = false;
  // Both start at -1: the first progress line passes the comparison even at 0 MB, and output
  // without any progress line fails the check on the total.
  int lastWritten = -1, total = -1;
  for (const std::string& l : r.lines()) {
    int a, b, c;
    if (std::sscanf(l.c_str(), "%d DATA %d", &a, &b) == 2 && a == 1) dataTrack = true;
    // Two converted numbers are enough, so a progress line without a buffer fill still counts.
    if (std::sscanf(l.c_str(), "Wrote %d of %d MB (Buffer %d", &a, &b, &c) >= 2) {
      EXPECT_GE(a, lastWritten);
      lastWritten = a;
      total = b;
    }
  }
  EXPECT_TRUE(dataTrack) << r.out;
  EXPECT_EQ(total, 1);
  EXPECT_EQ(lastWritten, total);
  EXPECT_TRUE(r.has("On-the-fly CD copying finished successfully."));
  std::string original = readFile(image);
  // The copy must match the image in length as well as content, so no padding may be added at the
  // end.
  EXPECT_TRUE(sameBytes(readFile(dev(0)), original));
  EXPECT_NE(statusLine(0).find("CD-R closed sessions=1"), std::string::npos) << statusLine(0);
}

TEST_F(Cdrdao, CopiesAudioTracks) {
  std::string wav = scratch("a.wav");
  ASSERT_EQ(
      run(command(Tools::sox, {"-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "4", "sine", "300"})).status,
      0);
  ardsim({"insert", "1", "CD-R"});
  ASSERT_EQ(tool(Tools::cdrecord(), {"dev=0,1,0", "gracetime=2", "-v", "-pad", "-dao", wav}).status, 0);
  ardsim({"insert", "0", "CD-RW"});
  Result r = copy("0,1,0", "0,0,0");
  ASSERT_EQ(r.status, 0) << r.out;
  // Four seconds at 75 frames each make the 300 frames in this line.
  EXPECT_TRUE(r.has(" 1      AUDIO   0      00:00:00(     0)     00:04:00(   300)")) << r.out;
  Result toc = tool(Tools::cdrecord(), {"dev=0,0,0", "-toc"});
  // Control 0 marks an audio track; a data track would show 4. Block 0 is listed as 00:02:00
  // because disc times include the two-second lead of 150 frames.
  EXPECT_TRUE(toc.has("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 0 mode: 0")) << toc.out;
}

TEST_F(Cdrdao, SimulationWritesNothing) {
  ardsim({"insert", "2", "CD-ROM", "--from", master()});
  ardsim({"insert", "0", "CD-R"});
  Result r = copy("0,2,0", "0,0,0", {"--simulate"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("Starting on-the-fly CD copy simulation at speed 8..."));
  EXPECT_TRUE(r.has("Simulation finished successfully."));
  // The simulated run reports success like a real one, so only the state of the target shows that
  // nothing was written.
  EXPECT_NE(statusLine(0).find("CD-R blank"), std::string::npos);
}

TEST_F(Cdrdao, FailedCopiesExitNonZeroAndLeaveTheTargetAlone) {
  std::string image = master();
  ardsim({"insert", "2", "CD-ROM", "--from", image});
  ardsim({"insert", "0", "CD-R"});
  // Inserted without --open, this disc is closed, which gives the table a target that is neither
  // empty nor appendable. Drive 0 stays blank and serves both as a valid target and as an empty
  // source.
  ardsim({"insert", "1", "CD-R", "--from", image});
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"copy", "--source-device", "0,2,0", "--device", "0,2,0"},
       "ERROR: Two different device are required for on-the-fly copying."},
      {{"copy", "--source-device", "0,2,0", "--device", "0,1,0"},
       "ERROR: Inserted disk is not empty and not appendable."},
      {{"copy", "--source-device", "0,0,0", "--device", "0,1,0"}, "ERROR: Medium in source device is empty."},
      {{"copy", "--source-device", "0,2,0", "--device", "0,9,0"}, "ERROR: Cannot setup device 0,9,0."},
      {{"copy", "--source-device", "/dev/sr7", "--device", "0,0,0"}, "ERROR: Cannot setup source device /dev/sr7."},
      {{"copy", "--bogus", "--source-device", "0,2,0", "--device", "0,0,0"}, "ERROR: Illegal option: --bogus"},
      {{"copy", "--driver", "best-driver", "--source-device", "0,2,0", "--device", "0,0,0"}, "Illegal driver ID"},
      {{"copy", "--speed", "fast", "--source-device", "0,2,0", "--device", "0,0,0"},
       "Illegal value for option --speed"},
      {{"copy", "--device", "0,0,0"}, "Please specify a source device"},
      {{"burn-everything"}, "ERROR: Illegal command: burn-everything"},
      {{}, "Usage: cdrdao <command>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result r = tool(Tools::cdrdao(), c.args);
    // Every refusal here exits with 1, usage mistakes included, unlike ardsim, which uses 2 for
    // those. Only the printed line tells the causes apart.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.has(c.line)) << r.out;
  }
  // Set after the loop so that the refusals above cannot come from the fault. This copy has valid
  // arguments and discs and fails only when it writes.
  ardsim({"fault", "0", "write-error"});
  Result r = copy("0,2,0", "0,0,0");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.has("ERROR: Write data failed.")) << r.out;
  EXPECT_TRUE(r.has("ERROR: On-the-fly CD copying failed.")) << r.out;
  EXPECT_NE(statusLine(0).find("CD-R blank"), std::string::npos);
  // A failed write leaves no partial data: the disc still counts as blank and its device file is
  // empty.
  EXPECT_EQ(fileSize(dev(0)), 0);
}

}  // namespace
}  // namespace simtest
