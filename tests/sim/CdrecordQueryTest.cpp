// cdrecord-dummy's information and tray commands, with the argument lists
// the daemon passes and the lines it reads back.
#include <cstdio>
#include <filesystem>

#include "SimHarness.h"

namespace simtest {
namespace {

// Fixture for commands that ask about a drive or move its tray. Tests set up drives with ardsim(),
// run cdrecord() and check the captured text and exit status, or statusLine() where the state of
// the simulated drive matters more than the output.
class CdrecordQuery : public LabTest {
 protected:
  Result cdrecord(std::vector<std::string> args) { return tool(Tools::cdrecord(), std::move(args)); }

  // Lines the daemon's TEST UNIT READY parsing sees: from the command
  // block of opcode 0 to its completion.
  std::vector<std::string> testUnitReady(const Result& r) {
    // Keeps both the command block line and the completion line, so a command without sense data
    // gives exactly two entries. The result is empty if the opcode 0 block is not found, and runs
    // to the end of the output if no completion follows; callers check for both.
    std::vector<std::string> trace;
    bool in = false;
    for (const std::string& line : r.lines()) {
      if (line == "CDB:  00 00 00 00 00 00") in = true;
      if (in) trace.push_back(line);
      if (in && line.rfind("cmd finished", 0) == 0) break;
    }
    return trace;
  }

  // A two-session CD-R in drive n.
  void twoSessions(int n) {
    // Leaves one.iso and two.iso in the scratch folder, and later steps of the calling tests reuse
    // one.iso. A failed ASSERT here returns from this helper but does not stop the test that
    // called it.
    ardsim({"insert", std::to_string(n), "CD-R"});
    std::string first = makeImage("one.iso", makeTree("one", {{"a.txt", "first"}}));
    ASSERT_EQ(burnImage(n, first).status, 0);
    // The addresses must be read after the first burn and before the second image is made, because
    // mkisofs builds the new session's block addresses from them. The -M argument names the drive
    // so that the earlier session's directory can be merged in.
    auto [s, nwa] = msinfo(n);
    std::string second = makeImage(
        "two.iso", makeTree("two", {{"b.txt", "second"}}),
        {"-C", std::to_string(s) + "," + std::to_string(nwa), "-M", "0," + std::to_string(n) + ",0"});
    ASSERT_EQ(burnImage(n, second).status, 0);
  }
};

TEST_F(CdrecordQuery, VersionAndHelpAreWodimsOnStandardError) {
  Command c = command(Tools::cdrecord(), {"-version"});
  // With the streams kept apart, the test can show that the version text goes to standard error
  // and leaves standard output empty.
  c.separate = true;
  Result r = run(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Compares the whole first line including its trailing blank, so a changed or trimmed line fails
  // even if the version number is still in it.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ");
  EXPECT_NE(r.err.find("\nWodim 1.1.11\n"), std::string::npos);

  c = command(Tools::cdrecord(), {"-help"});
  c.separate = true;
  r = run(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\tgracetime=#\t"), std::string::npos);
}

TEST_F(CdrecordQuery, ScanbusListsDrivesAsWodimDoes) {
  Result r = cdrecord({"-scanbus"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = r.lines();
  // One heading plus one line for each of the targets 0 to 7 makes nine. The ASSERT also guards
  // the indexing below: target n stands in lines[n + 1].
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], "scsibus0:");
  // As wodim/scanbus-usb-optiarc-ad7560a-debian2021.txt shows the drive.
  EXPECT_EQ(lines[1], "\t0,0,0\t  0) 'Optiarc ' 'DVD RW AD-7560A ' 'DX09' Removable CD-ROM");
  EXPECT_EQ(lines[3], "\t0,2,0\t  2) 'TOSHIBA ' 'DVD-ROM SD-R2102' '1A15' Removable CD-ROM");
  EXPECT_EQ(lines[4], "\t0,3,0\t  3) *");
  // The daemon's scan parsing: a triple, then vendor and model in quotes.
  int b, t, l;
  // The %d conversion skips the leading tab, so the triple can be read from the raw line. The line
  // at index 2 belongs to target 1, the second writer.
  EXPECT_EQ(std::sscanf(lines[2].c_str(), "%d,%d,%d", &b, &t, &l), 3);
  EXPECT_EQ(t, 1);
}

TEST_F(CdrecordQuery, IdeDrivesAnswerOnlyTheAtapiScan) {
  // Rebuilds the lab with one writer and one reader on IDE, so the reader is now drive 1 and not
  // drive 2 as in the other tests. The plain scan still has to succeed, just without listing the
  // writer.
  ardsim({"init", "--force", "--writers", "1", "--readers", "1", "--ide"});
  Result plain = cdrecord({"-scanbus"});
  Result atapi = cdrecord({"dev=ATAPI", "-scanbus"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(atapi.status, 0);
  EXPECT_FALSE(plain.has("'Optiarc '")) << plain.out;
  EXPECT_TRUE(atapi.has("\t0,0,0\t  0) 'Optiarc ' 'DVD RW AD-7560A ' 'DX09' Removable CD-ROM"));
  EXPECT_TRUE(atapi.has("\t0,1,0\t  1) 'TOSHIBA ' 'DVD-ROM SD-R2102'"));
  // The same drives must also be reachable one by one, by an ATAPI triple for the reader and by
  // device node for the writer.
  EXPECT_TRUE(cdrecord({"dev=ATAPI:0,1,0", "-inq"}).has("Identification : 'DVD-ROM SD-R2102'"));
  EXPECT_TRUE(cdrecord({"dev=/dev/hdc", "-inq"}).has("Identification : 'DVD RW AD-7560A '"));
}

TEST_F(CdrecordQuery, InquiryNamesTheDrive) {
  // The inquiry block of wodim 1.1.11 (synth/inq-plain-optiarc.txt); a
  // bus,target,lun address costs the warning of today's wodim first.
  struct Case {
    const char* dev;
    const char* vendor;
    const char* model;
    const char* revision;
    bool warned;
  } cases[] = {{"dev=0,0,0", "'Optiarc '", "'DVD RW AD-7560A '", "'DX09'", true},
               {"dev=0,2,0", "'TOSHIBA '", "'DVD-ROM SD-R2102'", "'1A15'", true},
               {"dev=/dev/sr1", "'Optiarc '", "'DVD RW AD-7560A '", "'DX09'", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev);
    Result r = cdrecord({c.dev, "-inq"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has(std::string("Vendor_info    : ") + c.vendor + "\n")) << r.out;
    EXPECT_TRUE(r.has(std::string("Identification : ") + c.model + "\n")) << r.out;
    EXPECT_TRUE(r.has(std::string("Revision       : ") + c.revision + "\n")) << r.out;
    // The search is pinned to position 0 and its result compared with the flag, so the test fails
    // both when the warning is missing for a triple and when it appears for a device path.
    EXPECT_EQ(r.out.rfind("WARNING: the deprecated pseudo SCSI syntax found as device specification.\n", 0) == 0,
              c.warned)
        << r.out;
  }
}

TEST_F(CdrecordQuery, TestUnitReadyTraceTellsTheDriveState) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    const char* sense;  // nullptr: completes without sense data
  } cases[] = {
      {"loaded", {{"insert", "0", "CD-R"}}, nullptr},
      {"empty, closed", {}, "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0"},
      {"tray open", {{"eject", "0"}}, "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0"},
      {"becoming ready",
       {{"insert", "0", "CD-R"}, {"fault", "0", "not-ready"}},
       "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lab for each case keeps a disc, an open tray or a fault from the case before out of
    // this one. The case with no setup steps relies on it: a new drive is empty with its tray
    // closed.
    ardsim({"init", "--force"});
    for (const auto& step : c.setup) ardsim(step);
    Result r = cdrecord({"dev=0,0,0", "-inq", "-V"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> trace = testUnitReady(r);
    // Must stop the test when the command block was not found, since back() on an empty vector is
    // undefined.
    ASSERT_FALSE(trace.empty()) << r.out;
    EXPECT_EQ(trace.back().rfind("cmd finished", 0), 0u);
    // Two lines, the command block and its completion, mean that no sense data was printed. The
    // continue is needed because the null pointer must not reach the string comparison in
    // std::find below.
    if (!c.sense) {
      EXPECT_EQ(trace.size(), 2u) << r.out;
      continue;
    }
    // The sense key is the same for all three failing states, so just the code and qualifier tell
    // them apart: 0x3A/0x01 for closed, 0x3A/0x02 for open and 0x04/0x01 for becoming ready.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Sense Key: 0x2 Not Ready, Segment 0"), trace.end()) << r.out;
    EXPECT_NE(std::find(trace.begin(), trace.end(), c.sense), trace.end()) << r.out;
  }
}

TEST_F(CdrecordQuery, AtipShowsTheMediumMaker) {
  struct Case {
    const char* medium;
    const char* index;
    const char* erasable;
  } cases[] = {{"CD-R", "Manuf. index: 22", "  Is not erasable"}, {"CD-RW", "Manuf. index: 3", "  Is erasable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medium);
    ardsim({"insert", "0", c.medium});
    Result r = cdrecord({"dev=0,0,0", "-atip"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = r.lines();
    // std::find compares whole lines, so index 3 cannot be satisfied by a longer number that
    // starts with 3, and the erasable line cannot match inside the "not erasable" one.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.index), lines.end()) << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.erasable), lines.end()) << r.out;
  }
  ardsim({"eject", "0"});
  // Unlike cdrecord's -eject, the simulator's eject takes the disc out. Closing the tray
  // afterwards gives the closed and empty drive this check is about.
  ardsim({"load", "0"});
  Result empty = cdrecord({"dev=0,0,0", "-atip"});
  EXPECT_EQ(empty.status, 255);
  EXPECT_TRUE(empty.has("wodim: No disk / Wrong disk!")) << empty.out;
}

TEST_F(CdrecordQuery, MsinfoGivesSessionStartAndNextWritableAddress) {
  ardsim({"insert", "0", "CD-R"});
  Result blank = cdrecord({"dev=0,0,0", "-msinfo"});
  long s, nwa;
  // A blank disc has no session to report, so the output must not parse as a pair of numbers. The
  // two variables are there for the parse and are not read afterwards.
  EXPECT_NE(std::sscanf(blank.out.c_str(), "%ld,%ld", &s, &nwa), 2) << blank.out;
  EXPECT_TRUE(blank.has("Cannot read session offset"));

  twoSessions(1);
  Result r = cdrecord({"dev=" + dev(1), "-msinfo"});
  EXPECT_EQ(r.status, 0);
  // First session 0..512 (padded), second at 512 + 11400 = 11912, 512
  // blocks again, so the third starts at 11912 + 512 + 6900.
  EXPECT_EQ(r.out, "11912,19324\n");
  // Addressed by bus,target,lun, wodim warns first
  // (wodim/msinfo-no-drive-thismachine.txt): the numbers come last.
  Result warned = cdrecord({"dev=0,1,0", "-msinfo"});
  // The exact line count shows that nothing follows the numbers, so a reader of this output can
  // take the last line as the answer whether or not the warning comes first.
  EXPECT_EQ(warned.status, 0);
  ASSERT_EQ(warned.lines().size(), 5u) << warned.out;
  EXPECT_EQ(warned.lines()[0], "WARNING: the deprecated pseudo SCSI syntax found as device specification.");
  EXPECT_EQ(warned.lines()[4], "11912,19324");

  // Uses the one.iso that twoSessions() left behind. Inserted from an image without --open, the
  // disc counts as closed, so it has no next writable address to give.
  ardsim({"insert", "0", "CD-R", "--from", scratch("one.iso")});
  Result closed = cdrecord({"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(closed.status, 255);
  EXPECT_TRUE(closed.has("wodim: Cannot read first writable address")) << closed.out;
}

TEST_F(CdrecordQuery, TocListsTracksAndTheDriverFlags) {
  ardsim({"insert", "0", "CD-R"});
  Result blank = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_FALSE(blank.has("track:")) << blank.out;
  EXPECT_TRUE(blank.has("Cannot read TOC"));

  twoSessions(1);
  Result r = cdrecord({"dev=0,1,0", "-toc"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> tracks;
  std::string flags;
  for (const std::string& line : r.lines()) {
    if (line.rfind("track:", 0) == 0) tracks.push_back(line);
    if (line.rfind("Driver flags", 0) == 0) flags = line;
  }
  // Two sessions with one track each, plus the lead-out, which is printed as a track line too.
  ASSERT_EQ(tracks.size(), 3u) << r.out;
  // Block 0 is shown as 00:02:00 because disc time runs 150 frames ahead of the block address, at
  // 75 frames a second. Control 4 marks a data track.
  EXPECT_EQ(tracks[0], "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1");
  int track, lba;
  // Each blank in the format matches any run of blanks, so the padded columns parse without
  // counting spaces.
  ASSERT_EQ(std::sscanf(tracks[1].c_str(), "track: %d lba: %d", &track, &lba), 2);
  EXPECT_EQ(lba, 11912);
  // The lead-out follows directly on the second session: 11912 + 512 = 12424. The blank after the
  // number keeps a longer number from matching.
  EXPECT_EQ(tracks[2].rfind("track:lout lba:     12424 ", 0), 0u) << tracks[2];
  EXPECT_NE(flags.find("BURNFREE"), std::string::npos) << r.out;

  ardsim({"insert", "2", "CD-ROM", "--from", scratch("one.iso")});
  Result reader = cdrecord({"dev=0,2,0", "-toc"});
  EXPECT_TRUE(reader.has("track:   1 lba:         0")) << reader.out;
  // The newline right after the colon and blank proves that the reader's list of flags is empty,
  // where the writer's has to name BURNFREE.
  EXPECT_TRUE(reader.has("Driver flags   : \n")) << reader.out;
}

TEST_F(CdrecordQuery, EjectOpensAndLoadClosesTheTray) {
  ardsim({"insert", "0", "CD-R"});
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-eject"}).status, 0);
  // The status names the medium while the tray is open, so cdrecord's eject moves the tray without
  // taking the disc away.
  EXPECT_NE(statusLine(0).find("tray=open medium=CD-R"), std::string::npos) << statusLine(0);
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-load"}).status, 0);
  EXPECT_NE(statusLine(0).find("tray=closed medium=CD-R"), std::string::npos);
}

TEST_F(CdrecordQuery, CommandsThatReadTheDiscCloseAnOpenTray) {
  ardsim({"insert", "0", "CD-R"});
  cdrecord({"dev=0,0,0", "-eject"});
  // No -load comes between the eject and this call, so the disc information can be read only if
  // -atip pulls the tray in itself.
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-atip"}).has("Manuf. index: 22"));
  EXPECT_NE(statusLine(0).find("tray=closed"), std::string::npos);
}

TEST_F(CdrecordQuery, AutoloaderRefillsAnOpenedWriterButLoadKeepsTheDisc) {
  ardsim({"autoload", "on"});
  std::string image = makeImage("one.iso", makeTree("one", {{"a.txt", "first"}}));
  // The --open option leaves the disc made from the image appendable, which the status line below
  // shows as one session.
  ardsim({"insert", "0", "CD-R", "--from", image, "--open"});
  // As the verification does it: out and in again keeps the written disc.
  cdrecord({"dev=0,0,0", "-eject"});
  cdrecord({"dev=0,0,0", "-load"});
  EXPECT_NE(statusLine(0).find("medium=CD-R appendable sessions=1"), std::string::npos) << statusLine(0);
  // Opened and left: the next use finds a fresh blank of the same kind.
  cdrecord({"dev=0,0,0", "-eject"});
  // The tray round with -load has used up the one time the inserted disc is kept, so this call
  // finds it due for replacement. Two trace lines mean the drive is ready at once, with no "not
  // ready" answer in between.
  Result r = cdrecord({"dev=0,0,0", "-inq", "-V"});
  EXPECT_EQ(testUnitReady(r).size(), 2u) << r.out;
  EXPECT_NE(statusLine(0).find("tray=closed medium=CD-R blank"), std::string::npos) << statusLine(0);
  // The written disc went to the output bin with its data.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(lab() + "/drives/0/ejected"))
    kept.push_back(e.path().string() + "/disc.img");
  // Exactly one entry also shows that the first round, closed by -load, sent nothing to the bin.
  ASSERT_EQ(kept.size(), 1u);
  std::string original = readFile(image);
  // Compares just the length of the image, because the disc may hold more blocks than the image
  // does.
  EXPECT_TRUE(sameBytes(readFile(kept[0]).substr(0, original.size()), original));
  // Readers wait for the operator's master.
  ardsim({"insert", "2", "CD-ROM", "--from", image});
  cdrecord({"dev=0,2,0", "-eject"});
  cdrecord({"dev=0,2,0", "-inq", "-V"});
  EXPECT_NE(statusLine(2).find("tray=open medium=CD-ROM"), std::string::npos) << statusLine(2);
}

TEST_F(CdrecordQuery, AutoloaderLeavesTheOperatorsDiscInOnce) {
  // The daemon opens the tray when it asks for a medium; a disc brought for
  // another session must still be there when it looks.
  ardsim({"autoload", "on"});
  std::string image = makeImage("one.iso", makeTree("one", {{"a.txt", "first"}}));
  ardsim({"insert", "0", "CD-R", "--from", image, "--open"});
  // Here the tray is left open and the next use closes it, where the test above closed it with
  // -load. The disc has to survive this way in as well.
  cdrecord({"dev=0,0,0", "-eject"});
  cdrecord({"dev=0,0,0", "-inq", "-V"});
  EXPECT_NE(statusLine(0).find("tray=closed medium=CD-R appendable sessions=1"), std::string::npos) << statusLine(0);
  // Only once: opened again, it makes way for a blank.
  cdrecord({"dev=0,0,0", "-eject"});
  cdrecord({"dev=0,0,0", "-inq", "-V"});
  EXPECT_NE(statusLine(0).find("tray=closed medium=CD-R blank"), std::string::npos) << statusLine(0);

  // A disc that a program wrote is no longer the one the operator brought.
  ardsim({"reinsert", "0"});
  // The write happens before the tray is opened for the first time after the reinsert. If the
  // operator's mark outlived the write, the disc would still be there after the next two calls and
  // the status would not say blank.
  ASSERT_EQ(burnImage(0, makeImage("two.iso", makeTree("two", {{"b.txt", "second"}}))).status, 0);
  cdrecord({"dev=0,0,0", "-eject"});
  cdrecord({"dev=0,0,0", "-inq", "-V"});
  EXPECT_NE(statusLine(0).find("tray=closed medium=CD-R blank"), std::string::npos) << statusLine(0);
}

TEST_F(CdrecordQuery, BadCommandLinesAndUnknownDrivesFailLikeWodim) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"dev=0,0,0", "-frobnicate"}, "wodim: Bad Option: -frobnicate."},
      {{"dev=0,0,0", "speed=fast", "-toc"}, "wodim: Bad Option: speed=fast."},
      {{"dev=0,0,0", "gracetime=-1", "-toc"}, "wodim: Bad Option: gracetime=-1."},
      {{"dev=0,0,0", "tsize=12q", "-data", "-"}, "wodim: Bad Option: tsize=12q."},
      {{"dev=0,0,0", "blank=everything"}, "Illegal blanking type 'everything'."},
      {{"dev=0,0,0", "-toc", "track.iso"}, "No tracks allowed with -load"},
      {{"dev=0,0,0", "-data", "x.iso", "-multi"}, "Badly placed option"},
      {{"dev=0,0,0"}, "No tracks specified. Need at least one."},
      {{"dev=0,7,0", "-inq"}, "Cannot open SCSI driver!"},
      {{"dev=0,0,1", "-inq"}, "Cannot open SCSI driver!"},
      {{"dev=1,0,0", "-inq"}, "Cannot open SCSI driver!"},
      {{"dev=ATAPI:0,0,0", "-inq"}, "Cannot open SCSI driver!"},
      {{"dev=/dev/sr9", "-toc"}, "Cannot open SCSI driver!"},
      {{"dev=garbage", "-toc"}, "Cannot open SCSI driver!"},
      {{"dev=0,0,0", "-data", "/nonexistent.iso"}, "wodim: No such file or directory. Cannot open '/nonexistent.iso'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // The lab has drives at targets 0 to 2, bus 0 and lun 0, none of them IDE. The addresses among
    // the cases therefore fail for different reasons: an empty target, another lun, another bus,
    // the ATAPI transport, a missing node and text that is no address.
    Result r = cdrecord(c.args);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(r.has(c.message)) << r.out;
  }
  Command noLab = command(Tools::cdrecord(), {"-scanbus"});
  // Replaces the first environment entry, so this works only as long as command() puts the lab's
  // ARDSIM_DIR there.
  noLab.env[0] = "ARDSIM_DIR=" + scratch("nowhere");
  Result r = run(noLab);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.has("Cannot open SCSI driver!"));
}

TEST_F(CdrecordQuery, ABusyDriveRefusesASecondProgram) {
  ardsim({"insert", "0", "CD-R"});
  ardsim({"fault", "0", "hang"});
  writeFile(scratch("a.iso"), std::string(600 * 2048, 'a'));
  Proc burning(command(Tools::cdrecord(), {"dev=0,0,0", "gracetime=2", "-v", "-data", scratch("a.iso")}));
  // The second program may start only after this text, since before it the first may not hold the
  // drive yet. The hang fault then keeps the first one there until its Proc goes out of scope at
  // the end of the test.
  burning.readUntil("Operation starts.", 10);
  Result r = cdrecord({"dev=0,0,0", "-inq", "-V"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.has("Device or resource busy")) << r.out;
  // The refusal is limited to the busy drive: its neighbour answers as usual, and a bus scan still
  // succeeds while the burn hangs.
  EXPECT_EQ(cdrecord({"dev=0,1,0", "-inq", "-V"}).status, 0);
  EXPECT_EQ(cdrecord({"-scanbus"}).status, 0);
}

}  // namespace
}  // namespace simtest
