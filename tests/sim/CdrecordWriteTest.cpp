// cdrecord-dummy writing and blanking: the data really reaches the virtual
// disc, sessions land where the next writable address says, and every fault
// shows the way the daemon's parser sees it while the disc keeps its state.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "SimHarness.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that change a disc. A test builds a folder and an image, inserts a medium,
// burns it through cdrecord() or burnImage(), then checks two sides: what the program printed, by
// way of line() and progress(), and what the disc holds, by way of dev(), statusLine() and the ISO
// readers. Failure tests check the disc as well, since a correct error message does not prove that
// nothing was written.
class CdrecordWrite : public LabTest {
 protected:
  Result cdrecord(std::vector<std::string> args) { return tool(Tools::cdrecord(), std::move(args)); }

  // Builds the same folder on every call, a 12-byte text file and a 300000-byte file. Some tests
  // reach it later as scratch("tree"), so the name is part of what they rely on.
  std::string tree() {
    std::string big;
    // A step of 7 shares no factor with 26, so the letters run a, h, o, v, c and so on through the
    // whole alphabet before repeating.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i * 7 % 26);
    return makeTree("tree", {{"hello.txt", "hello, disc\n"}, {"dir/big.bin", big}});
  }

  // The line that starts with prefix, or empty.
  static std::string line(const Result& r, const std::string& prefix) {
    // The first match wins. A missing line comes back as an empty string, so a comparison with the
    // expected text fails and shows it, and a check against "" tests for presence alone.
    for (const std::string& l : r.lines())
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }

  static std::vector<std::string> progress(const Result& r) {
    std::vector<std::string> lines;
    for (const std::string& l : r.lines()) {
      int t, done, total;
      // Three converted numbers pick out the progress lines. Others that begin with "Track 01:",
      // such as the data or total bytes line, stop after the track number and give 1.
      if (std::sscanf(l.c_str(), "Track %d: %d of %d MB written", &t, &done, &total) == 3) lines.push_back(l);
    }
    return lines;
  }

  // No half-written version of a disc is left in the lab's device folder.
  void expectNoLeftovers() {
    // A name with a leading dot marks a disc file still being built, so one found here means a run
    // ended without finishing or removing it.
    for (const auto& e : fs::directory_iterator(lab() + "/dev"))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
};

TEST_F(CdrecordWrite, OnTheFlyFromRealMkisofsLandsOnTheDisc) {
  ardsim({"insert", "0", "CD-R"});
  std::string folder = tree();
  // The daemon's sizing run, then mkisofs piped into cdrecord.
  Command size = command(Tools::mkisofs(), {"-print-size", "-quiet", "-R", "-J", folder});
  // Standard output must hold nothing but the number, since std::stol reads it from the start and
  // throws if it finds no digits there.
  size.separate = true;
  long blocks = std::stol(run(size).out);
  int pipeFds[2];
  // Close-on-exec keeps each child from inheriting pipe ends that are not meant for it. Together
  // with closing the parent's write end once mkisofs runs, this lets the writer see the end of the
  // data; a write end left open anywhere would keep it waiting.
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Command source = command(Tools::mkisofs(), {"-quiet", "-R", "-J", folder});
  source.outputFd = pipeFds[1];
  Proc maker(source);
  ::close(pipeFds[1]);
  // The image length and the padding add up to 512 sectors whatever mkisofs reports: 340 blocks,
  // say, would get 172 of padding. This needs an image of at most 512 blocks, or the padding would
  // turn negative.
  Command writer = command(Tools::cdrecord(), {"dev=0,0,0", "gracetime=2", "driveropts=burnfree", "-multi", "speed=8",
                                               "-v", "tsize=" + std::to_string(blocks) + "s", "-waiti",
                                               "padsize=" + std::to_string(512 - blocks) + "s", "-data", "-"});
  writer.inputFd = pipeFds[0];
  Result r = run(writer);
  ::close(pipeFds[0]);
  // Collected after the parent has closed its read end. Had cdrecord quit early, mkisofs would
  // then get a broken pipe and end, where it could otherwise block on a full one.
  EXPECT_EQ(maker.wait(30).status, 0);
  ASSERT_EQ(r.status, 0) << r.out;

  // What the daemon's parser reads.
  EXPECT_EQ(line(r, "Blocks total:"), "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 359337");
  EXPECT_EQ(line(r, "Starting to write CD/DVD at speed"),
            "Starting to write CD/DVD at speed   8.0 in real TAO mode for multi session.");
  EXPECT_EQ(line(r, "Current Secsize:"), "Current Secsize: 2048");
  EXPECT_EQ(line(r, "Track 01: data "), "Track 01: data     0 MB        ");
  EXPECT_EQ(line(r, "Last chance to quit"), "Last chance to quit, starting real write in    2 seconds.");
  // Looks at the raw output, where backspaces step back over the old count before the next is
  // printed in its place. The check before this one gets the line without that countdown.
  EXPECT_TRUE(
      r.has("Last chance to quit, starting real write in    2 seconds.\b\b\b\b\b\b\b\b\b\b\b\b\b   1 seconds."));
  // The megabyte total leaves the padding out: 512 sectors would make 1 MB, but the data alone
  // stays below that. So the opening line is the only progress line of this run.
  EXPECT_EQ(progress(r), std::vector<std::string>{"Track 01:    0 of    0 MB written."});
  EXPECT_NE(line(r, "Fixating..."), "");
  EXPECT_NE(line(r, "Fixating time:"), "");
  EXPECT_NE(line(r, "BURN-Free was never needed."), "");

  // The 512 blocks are image and padding together, so the padding has reached the disc and was not
  // merely announced.
  EXPECT_NE(statusLine(0).find("CD-R appendable sessions=1 blocks=512"), std::string::npos) << statusLine(0);
  std::string listing = isoList(dev(0));
  EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
  EXPECT_EQ(isoExtract(dev(0), "/hello.txt"), "hello, disc\n");
  EXPECT_TRUE(sameBytes(isoExtract(dev(0), "/dir/big.bin"), readFile(folder + "/dir/big.bin")));
}

TEST_F(CdrecordWrite, ProgressCountsEachMegabyteOnce) {
  ardsim({"insert", "0", "CD-R"});
  std::string data;
  // The pattern repeats every 251 bytes, which does not divide a 2048-byte sector. Neighbouring
  // sectors differ, so a swapped or repeated one would show in the comparison below.
  for (int i = 0; i < 3000000; ++i) data += static_cast<char>(i * 31 % 251);
  writeFile(scratch("three.bin"), data);
  Result r = cdrecord({"dev=0,0,0", "gracetime=2", "speed=8", "-v", "-data", scratch("three.bin")});
  ASSERT_EQ(r.status, 0) << r.out;
  // 3000000 bytes are 2.86 MB, rounded down to a total of 2. After the opening line there is one
  // more for each full megabyte, and the rest that does not fill a third gets none.
  EXPECT_EQ(progress(r),
            (std::vector<std::string>{"Track 01:    0 of    2 MB written.",
                                      "Track 01:    1 of    2 MB written (fifo 100%) [buf  99%]   8.0x.",
                                      "Track 01:    2 of    2 MB written (fifo 100%) [buf  99%]   8.0x."}));
  // The data fills 1464.8 sectors and is rounded up to 1465, and 1465 * 2048 = 3000320 bytes.
  EXPECT_TRUE(r.has("Track 01: Total bytes read/written: 3000000/3000320 (1465 sectors).\n"));
  EXPECT_TRUE(sameBytes(readFile(dev(0)).substr(0, data.size()), data));
}

TEST_F(CdrecordWrite, AnImageIsCopiedByteForByteAndPadded) {
  ardsim({"insert", "0", "CD-RW"});
  std::string image = makeImage("a.iso", tree());
  Result r = burnImage(0, image);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string disc = readFile(dev(0));
  std::string original = readFile(image);
  // This size must be certain before the next checks, since they cut the disc at the image's
  // length and treat the rest as padding. That rest has to be zeros to the last byte.
  ASSERT_EQ(disc.size(), 512u * 2048);
  EXPECT_TRUE(sameBytes(disc.substr(0, original.size()), original));
  EXPECT_TRUE(sameBytes(disc.substr(original.size()), std::string(disc.size() - original.size(), '\0')));
  EXPECT_TRUE(r.has("  Is erasable\n"));
}

TEST_F(CdrecordWrite, LaterSessionsCarryTheEarlierFilesAndFollowThePlacementRule) {
  ardsim({"insert", "1", "CD-R"});
  std::vector<long> starts;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string folder = makeTree("s" + std::to_string(i),
                                  {{"file" + std::to_string(i) + ".txt", "session " + std::to_string(i)}});
    std::vector<std::string> extra;
    if (i > 0) {
      // Asked anew in every round after the first, because each burn moves both numbers. The first
      // round has to skip it, since a blank disc has no session to report.
      auto [s, nwa] = msinfo(1);
      starts.push_back(nwa);
      // The daemon passes the writer's address; the wrapper maps it.
      extra = {"-C", std::to_string(s) + "," + std::to_string(nwa), "-M", "0,1,0"};
    } else {
      starts.push_back(0);
    }
    std::string image = makeImage("s" + std::to_string(i) + ".iso", folder, extra);
    ASSERT_EQ(burnImage(1, image).status, 0);
  }
  // 512 blocks each (padded): 0, 512 + 11400, then + 512 + 6900.
  EXPECT_EQ(starts, (std::vector<long>{0, 11912, 19324}));
  // Reads the disc through the last session's directory. It must list all three files, although
  // the first two lie in earlier sessions.
  std::string listing = isoList(dev(1), starts[2]);
  for (const char* name : {"file0.txt", "file1.txt", "file2.txt"})
    EXPECT_NE(listing.find(name), std::string::npos) << listing;
  // The directory entry is in the third session but the data is still in the first, so this
  // follows a block address that was carried over twice.
  EXPECT_EQ(isoExtract(dev(1), "/file0.txt", starts[2]), "session 0");
  EXPECT_EQ(isoExtract(dev(1), "/file2.txt", starts[2]), "session 2");
  // The last session's start plus its length: 19324 + 512 = 19836.
  EXPECT_NE(statusLine(1).find("appendable sessions=3 blocks=19836"), std::string::npos) << statusLine(1);
}

TEST_F(CdrecordWrite, AClosedDiscTakesNoFurtherSession) {
  ardsim({"insert", "0", "CD-R"});
  std::string image = makeImage("a.iso", tree());
  // Leaving out -multi is what closes the disc. Apart from that option, the second attempt below
  // uses the same command line, so the refusal comes from the state of the disc.
  Result first = cdrecord({"dev=0,0,0", "gracetime=2", "speed=8", "-v", "-data", image});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(line(first, "Starting to write"),
            "Starting to write CD/DVD at speed   8.0 in real TAO mode for single session.");
  std::string before = readFile(dev(0));
  Result again = cdrecord({"dev=0,0,0", "gracetime=2", "-multi", "speed=8", "-v", "-data", image});
  EXPECT_EQ(again.status, 255);
  EXPECT_TRUE(again.has("Sense Code: 0x21 Qual 0x02 (invalid address for write)")) << again.out;
  EXPECT_TRUE(again.has("wodim: Cannot get next writable address.")) << again.out;
  // Compares the full contents, because the error status alone would not show a disc that was
  // changed before the refusal.
  EXPECT_TRUE(sameBytes(readFile(dev(0)), before));
  EXPECT_NE(statusLine(0).find("closed sessions=1"), std::string::npos);
}

TEST_F(CdrecordWrite, AudioTracksAreWrittenAsTheirPcmBytes) {
  ardsim({"insert", "0", "CD-R"});
  std::string wav1 = scratch("one.wav"), wav2 = scratch("two.wav");
  ASSERT_EQ(run(command(Tools::sox, {"-n", "-r", "44100", "-b", "16", "-c", "2", wav1, "synth", "4.5", "sine", "440"}))
                .status,
            0);
  ASSERT_EQ(
      run(command(Tools::sox, {"-n", "-r", "44100", "-b", "16", "-c", "2", wav2, "synth", "5", "sine", "660"})).status,
      0);
  // The first track needs -pad: 4.5 seconds make 337.5 frames, and without the option a track that
  // is not whole frames is refused, as the odd.wav case of the next test shows.
  Result r = cdrecord({"dev=0,0,0", "gracetime=2", "speed=4", "-v", "-pad", "-dao", wav1, wav2});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("Track 01: audio    0 MB (00:04.50) no preemp pad")) << r.out;
  EXPECT_TRUE(r.has("in real SAO mode for single session.")) << r.out;
  std::vector<std::string> pcm;
  for (const auto& e : fs::directory_iterator(lab() + "/drives/0/audio")) pcm.push_back(e.path().string());
  // Directory order is unspecified, so the names are sorted to make pcm[0] the first track and
  // pcm[1] the second.
  std::sort(pcm.begin(), pcm.end());
  ASSERT_EQ(pcm.size(), 2u);
  // 4.5 s: 793800 bytes of PCM padded to whole 2352-byte frames.
  std::string one = readFile(pcm[0]);
  std::string wav = readFile(wav1);
  ASSERT_EQ(one.size(), 338u * 2352);
  // Takes the last 793800 bytes of the WAV file, which are its samples, so the test need not know
  // how long the header is. 44100 samples a second at 4 bytes each, for 4.5 seconds, give that
  // number.
  EXPECT_TRUE(sameBytes(one.substr(0, 793800), wav.substr(wav.size() - 793800)));
  EXPECT_TRUE(sameBytes(one.substr(793800), std::string(one.size() - 793800, '\0')));
  // Five seconds are exactly 375 frames of 2352 bytes, so this track must come out with no padding
  // although -pad was given.
  EXPECT_EQ(fileSize(pcm[1]), 882000);
  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  // Track 2 starts after the 338 frames of track 1. The number in brackets counts 512-byte blocks,
  // 338 * 4 = 1352, and the time is 338 + 150 = 488 frames, or 6 seconds and 38 frames. Control 0
  // marks audio.
  EXPECT_TRUE(toc.has("track:   2 lba:       338 (     1352) 00:06:38 adr: 1 control: 0 mode: 0")) << toc.out;
}

TEST_F(CdrecordWrite, BadTracksAreRefusedBeforeAnythingIsWritten) {
  ardsim({"insert", "0", "CD-R"});
  writeFile(scratch("noise.wav"), "RIFF this is not audio at all");
  writeFile(scratch("empty.iso"), "");
  ASSERT_EQ(run(command(Tools::sox,
                        {"-n", "-r", "22050", "-b", "16", "-c", "1", scratch("mono.wav"), "synth", "1", "sine", "440"}))
                .status,
            0);
  ASSERT_EQ(
      run(command(Tools::sox, {"-n", "-r", "44100", "-b", "16", "-c", "2", scratch("odd.wav"), "trim", "0", "1001s"}))
          .status,
      0);
  struct Case {
    std::vector<std::string> tracks;
    // Bytes fed to standard input, for the cases whose track is "-". With tsize=10s the program
    // expects 20480 bytes, so both an empty input and one of 5000 bytes are too short.
    std::string input;
    const char* message;
  } cases[] = {
      {{scratch("noise.wav")}, "", "Inappropriate audio coding in '"},
      {{scratch("mono.wav")}, "", "Inappropriate audio coding in '"},
      {{scratch("odd.wav")}, "", "Bad audio track size "},
      {{scratch("empty.iso")}, "", "is empty"},
      {{"tsize=10s", "-"}, "", "read error on input file"},
      {{"tsize=10s", "-"}, std::string(5000, 'x'), "write track data: error after 5000 bytes"},
      {{"-"}, "", "no data on input"},
  };
  // All cases run against the one disc inserted at the top, so each also depends on the refusals
  // before it having left that disc blank.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"dev=0,0,0", "gracetime=2", "speed=8", "-v"};
    args.insert(args.end(), c.tracks.begin(), c.tracks.end());
    Result r = tool(Tools::cdrecord(), args, c.input);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(r.has(c.message)) << r.out;
    EXPECT_NE(statusLine(0).find("medium=CD-R blank"), std::string::npos);
    EXPECT_EQ(fileSize(dev(0)), 0);
  }
  expectNoLeftovers();
}

TEST_F(CdrecordWrite, ADummyWriteLeavesTheDiscBlank) {
  ardsim({"insert", "0", "CD-R"});
  Result r = burnImage(0, makeImage("a.iso", tree()), {"-dummy", "-multi"});
  // A dummy run succeeds like a real one, so the status cannot tell them apart. The mode and
  // countdown texts show which it was, and the blank disc shows that it kept to it.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("in dummy TAO mode")) << r.out;
  EXPECT_TRUE(r.has("Last chance to quit, starting dummy write")) << r.out;
  EXPECT_NE(statusLine(0).find("medium=CD-R blank"), std::string::npos);
  EXPECT_EQ(fileSize(dev(0)), 0);
}

TEST_F(CdrecordWrite, BlankingEmptiesRewritableDiscsOnly) {
  std::string image = makeImage("a.iso", tree());
  struct Case {
    const char* medium;
    const char* mode;
    int sessionsBefore;
    int status;
    const char* expect;  // status line part afterwards
    const char* output;
  } cases[] = {
      {"CD-RW", "fast", 2, 0, "medium=CD-RW blank sessions=0", "Blanking PMA, TOC, pregap"},
      {"CD-RW", "all", 1, 0, "medium=CD-RW blank sessions=0", "Blanking entire disk"},
      {"CD-RW", "session", 2, 0, "medium=CD-RW appendable sessions=1 blocks=512", "Blanking last session"},
      {"CD-R", "fast", 1, 255, "medium=CD-R appendable sessions=1",
       "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format)"},
      {"DVD+RW", "fast", 0, 255, "medium=DVD+RW blank", "wodim: Cannot blank disk, aborting."},
      {"DVD-RW", "fast", 1, 0, "medium=DVD-RW blank", "Blanking PMA, TOC, pregap"},
  };
  for (const Case& c : cases) {
    // Both parts are needed to name a case, because CD-RW appears with three modes and "fast" with
    // four media.
    SCOPED_TRACE(std::string(c.medium) + " " + c.mode);
    // A new medium for every case, so the sessions counted in the table are exactly those burned
    // by the loop below.
    ardsim({"insert", "0", c.medium});
    for (int i = 0; i < c.sessionsBefore; ++i) {
      std::vector<std::string> extra;
      if (i > 0) {
        auto [s, nwa] = msinfo(0);
        extra = {"-C", std::to_string(s) + "," + std::to_string(nwa), "-M", "0,0,0"};
      }
      // Uses the folder that tree() made for the image at the top of this test. b.iso is written
      // over in each round, which is fine because the earlier copy is already on the disc.
      ASSERT_EQ(burnImage(0, makeImage("b.iso", scratch("tree"), extra)).status, 0);
    }
    Result r = cdrecord({"dev=0,0,0", std::string("blank=") + c.mode, "gracetime=2", "speed=4", "-v"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.has(c.output)) << r.out;
    EXPECT_NE(statusLine(0).find(c.expect), std::string::npos) << statusLine(0);
    // Limits the size check to discs that were really emptied. The "session" case keeps its first
    // session and so does not say blank, and the DVD+RW case says blank but was refused.
    if (c.status == 0 && std::string(c.expect).find("blank") != std::string::npos) {
      EXPECT_EQ(fileSize(dev(0)), 0);
    }
  }
}

TEST_F(CdrecordWrite, IsosizeCopiesTheMasterFromTheReader) {
  std::string image = makeImage("master.iso", tree());
  ardsim({"insert", "2", "CD-ROM", "--from", image});
  ardsim({"insert", "0", "CD-R"});
  // The source is the reader's device and no size is given, so the program has to take the length
  // from the file system on the master.
  Result r = cdrecord({"dev=0,0,0", "gracetime=2", "-multi", "speed=8", "-v", "-isosize", dev(2)});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string original = readFile(image);
  EXPECT_TRUE(sameBytes(readFile(dev(0)).substr(0, original.size()), original));
  EXPECT_EQ(isoExtract(dev(0), "/hello.txt"), "hello, disc\n");

  ardsim({"eject", "2"});
  // Drive 1 gets no disc in this test, so the messages expected here and below are about the
  // source, which is looked at even though the target is empty too.
  Result empty = cdrecord({"dev=0,1,0", "gracetime=2", "speed=8", "-v", "-isosize", dev(2)});
  EXPECT_EQ(empty.status, 255);
  EXPECT_TRUE(empty.has("No medium found")) << empty.out;
  // Long enough to reach past sector 16, at byte 32768, where an ISO 9660 volume descriptor would
  // stand. The failure is therefore about the contents and not about a file that ends too soon.
  writeFile(scratch("garbage"), std::string(100000, 'g'));
  Result garbage = cdrecord({"dev=0,1,0", "gracetime=2", "speed=8", "-v", "-isosize", scratch("garbage")});
  EXPECT_EQ(garbage.status, 255);
  EXPECT_TRUE(garbage.has("Cannot get isosize")) << garbage.out;
}

TEST_F(CdrecordWrite, AReaderDoesNotWrite) {
  // A writable disc is put in on purpose, so that the drive and not the medium is the reason for
  // the refusal.
  ardsim({"insert", "2", "CD-R"});
  Result r = burnImage(2, makeImage("a.iso", tree()));
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.has("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.")) << r.out;
}

TEST_F(CdrecordWrite, FaultsShowAsTheDaemonSeesThemAndLeaveTheDiscAsItWas) {
  std::string image = makeImage("a.iso", tree());
  struct Case {
    const char* fault;
    // Values above 1000 are how the harness reports death by a signal, 1000 plus its number: 1009
    // is SIGKILL.
    int status;
    std::vector<const char*> lines;  // each must be a whole line of the output
    bool discChanged;
  } cases[] = {
      {"write-error",
       255,
       {"CDB:  2A 00 00 00 01 00 00 00 1F 00", "Sense Key: 0x3 Medium Error, Segment 0",
        "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0", "wodim: A write error occured."},
       false},
      {"low-speed", 255, {"wodim: Trying to use high speed medium on low speed writer."}, false},
      {"no-fit",
       255,
       {"Blocks total: 384 Blocks current: 384 Blocks remaining: -128",
        "wodim: WARNING: Data may not fit on current disk.",
        "Sense Code: 0x21 Qual 0x00 (logical block address out of range) Fru 0x0"},
       false},
      {"die", 1009, {}, false},
      {"corrupt", 0, {"Fixating..."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ardsim({"insert", "0", "CD-R"});
    ardsim({"fault", "0", c.fault});
    Result r = burnImage(0, image);
    EXPECT_EQ(r.status, c.status) << r.out;
    std::vector<std::string> lines = r.lines();
    for (const char* l : c.lines)
      EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l << "\n" << r.out;
    if (!c.discChanged) {
      EXPECT_NE(statusLine(0).find("medium=CD-R blank"), std::string::npos) << statusLine(0);
      EXPECT_EQ(fileSize(dev(0)), 0);
    }
    expectNoLeftovers();
    // The fault was set without --once, so it is cleared here to keep it from reaching the next
    // case.
    ardsim({"fault", "0", "clear"});
  }
  // The corrupt disc differs from the image in exactly one byte, inside a file.
  std::string disc = readFile(dev(0)), original = readFile(image);
  int differences = 0;
  // Each comparison adds 0 or 1. The loop ends with the image, so the padding after it is not
  // compared.
  for (size_t i = 0; i < original.size(); ++i) differences += disc[i] != original[i];
  EXPECT_EQ(differences, 1);
  bool helloChanged = isoExtract(dev(0), "/hello.txt") != "hello, disc\n";
  bool bigChanged = isoExtract(dev(0), "/dir/big.bin") != readFile(scratch("tree/dir/big.bin"));
  // With two bools, "not equal" means that exactly one is true, so the changed byte lies in the
  // contents of one file and not in a directory or in unused space.
  EXPECT_NE(helloChanged, bigChanged);
}

TEST_F(CdrecordWrite, AHungWriterCanBeKilledWithoutTrace) {
  ardsim({"insert", "0", "CD-R"});
  ardsim({"fault", "0", "hang", "--once"});
  std::string image = makeImage("a.iso", tree());
  Command c = command(Tools::cdrecord(), {"dev=0,0,0", "gracetime=2", "speed=8", "-v", "-data", image});
  {
    Proc p(c);
    // The run reaches the hang well within this time because the default lab speed shortens the
    // countdown; a normal burn would have finished. Timing out is the expected result here.
    Result r = p.wait(1.5);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.has("Operation starts.")) << r.out;
    EXPECT_FALSE(r.has("Fixating")) << r.out;
  }  // killed here, as the daemon's timeout kills it
  EXPECT_NE(statusLine(0).find("medium=CD-R blank"), std::string::npos);
  EXPECT_NE(statusLine(0).find("fault=none"), std::string::npos);  // --once
  expectNoLeftovers();
  // The same command on the same disc now succeeds, so the killed run left neither a lock on the
  // drive nor damage to the medium.
  EXPECT_EQ(cdrecord({"dev=0,0,0", "gracetime=2", "speed=8", "-v", "-data", image}).status, 0);
}

TEST_F(CdrecordWrite, TerminatedAtTheLastChanceNothingIsWritten) {
  // The daemon stops cdrecord here when the disc would be too full for
  // another session; the countdown must leave it time to do so.
  ardsim({"speed", "real"});
  ardsim({"insert", "0", "CD-R"});
  std::string image = makeImage("a.iso", tree());
  Proc p(command(Tools::cdrecord(), {"dev=0,0,0", "gracetime=2", "-multi", "speed=8", "-v", "-data", image}));
  std::string seen = p.readUntil("Last chance to quit", 10);
  // Without this the signal might arrive before the countdown had started, and a blank disc would
  // then prove nothing about it.
  ASSERT_NE(seen.find("Last chance to quit"), std::string::npos);
  p.kill(SIGTERM);
  Result r = p.wait(10);
  // Ended by the signal itself: 1000 plus 15 for SIGTERM.
  EXPECT_EQ(r.status, 1015);
  EXPECT_NE(statusLine(0).find("medium=CD-R blank"), std::string::npos);
  EXPECT_EQ(fileSize(dev(0)), 0);
}

TEST_F(CdrecordWrite, TwoDrivesBurnAtTheSameTimeWithoutDisturbingEachOther) {
  ardsim({"speed", "20"});  // slow enough for the two runs to overlap
  std::string a = makeImage("a.iso", makeTree("a", {{"a.txt", std::string(400000, 'a')}}));
  std::string b = makeImage("b.iso", makeTree("b", {{"b.txt", std::string(400000, 'b')}}));
  ardsim({"insert", "0", "CD-R"});
  ardsim({"insert", "1", "CD-RW"});
  Proc first(command(Tools::cdrecord(), {"dev=0,0,0", "gracetime=2", "-multi", "speed=48", "-v", "-data", a}));
  // Started before the first is waited for, so that the two burns run side by side. Different
  // letters in the files and different media in the drives make any mix-up visible below.
  Proc second(command(Tools::cdrecord(), {"dev=0,1,0", "gracetime=2", "-multi", "speed=48", "-v", "-data", b}));
  EXPECT_EQ(first.wait(30).status, 0);
  EXPECT_EQ(second.wait(30).status, 0);
  EXPECT_TRUE(sameBytes(isoExtract(dev(0), "/a.txt"), std::string(400000, 'a')));
  EXPECT_TRUE(sameBytes(isoExtract(dev(1), "/b.txt"), std::string(400000, 'b')));
  EXPECT_NE(statusLine(0).find("CD-R appendable sessions=1"), std::string::npos);
  EXPECT_NE(statusLine(1).find("CD-RW appendable sessions=1"), std::string::npos);
}

TEST_F(CdrecordWrite, TheLabSpeedPacesTheWrite) {
  ardsim({"insert", "0", "CD-R"});
  std::string image = makeImage("a.iso", tree());
  auto timed = [&](const char* grace) {
    auto start = std::chrono::steady_clock::now();
    // EXPECT and not ASSERT, because ASSERT returns without a value and the lambda has to return
    // the seconds. A failed burn is still reported, and its time is handed back all the same.
    EXPECT_EQ(cdrecord({"dev=0,0,0", grace, "-multi", "speed=48", "-v", "-data", image}).status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double fast = timed("gracetime=2");
  // Each timed run gets a new blank disc, so no run has to append to the session of the one
  // before.
  ardsim({"insert", "0", "CD-R"});
  ardsim({"speed", "10"});
  // Grace time 2 s, lead-in and lead-out 11250 blocks at 48x (4.4 s),
  // all ten times faster than a real drive.
  double paced = timed("gracetime=2");
  ardsim({"insert", "0", "CD-R"});
  ardsim({"speed", "unlimited"});
  // Fast, a countdown of 30 s would still take a second and a half.
  double unlimited = timed("gracetime=30");
  EXPECT_LT(fast, 0.5);
  EXPECT_GT(paced, 0.6);
  // Half of the second and a half that the default speed would need, so passing shows that
  // "unlimited" drops the countdown and does not just shorten it a little.
  EXPECT_LT(unlimited, 0.75);
  EXPECT_NE(ardsim({"status"}).out.find("speed unlimited"), std::string::npos);
}

}  // namespace
}  // namespace simtest
