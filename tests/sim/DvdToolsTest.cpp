// growisofs-dummy, dvd+rw-format-dummy and dvd+rw-mediainfo-dummy with the
// daemon's argument lists: real mkisofs output on the virtual DVD, the lines
// the daemon parses, and the errors of the real programs.
#include <cstdio>

#include "SimHarness.h"

namespace simtest {
namespace {

// Runs the three DVD programs through tool(), which leaves the streams merged, so out holds a
// program's error lines together with its output. The tests judge a run by its exit status, its
// printed lines and the state of the disc afterwards.
class DvdTools : public LabTest {
 protected:
  Result growisofs(std::vector<std::string> args) { return tool(Tools::growisofs(), std::move(args)); }
  Result mediainfo(std::vector<std::string> args) { return tool(Tools::mediaInfo(), std::move(args)); }
  Result format(std::vector<std::string> args) { return tool(Tools::dvdFormat(), std::move(args)); }

  // pad.bin takes 98 blocks of 2048 bytes (200000 / 2048 = 97.7), so even a folder with a
  // one-letter text file gives the writers a run of data to report on.
  std::string folder(const std::string& name, const std::string& file, const std::string& text) {
    return makeTree(name, {{file, text}, {"pad.bin", std::string(200000, 'p')}});
  }

  // The whole line has to match, where Result::has takes any part: has() with "1Bh, DVD+R" would
  // also accept a longer name that begins the same way.
  static bool hasLine(const Result& r, const std::string& text) {
    std::vector<std::string> lines = r.lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  // The daemon's progress parsing: "%lld/%lld".
  static std::vector<std::pair<long long, long long>> progress(const Result& r) {
    std::vector<std::pair<long long, long long>> values;
    for (const std::string& l : r.lines()) {
      long long done, total;
      // Lines that do not begin with two numbers around a slash are dropped, and so is a total of
      // zero. "65536/401408 (16.3%)" gives {65536, 401408}, and since the order is kept, back() is
      // the last report.
      if (std::sscanf(l.c_str(), "%lld/%lld", &done, &total) == 2 && total > 0) values.emplace_back(done, total);
    }
    return values;
  }
};

TEST_F(DvdTools, GrowisofsVersionAndMissingSessionDevice) {
  Command c = command(Tools::growisofs(), {"-version"});
  c.separate = true;
  Result v = run(c);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "* growisofs by <appro@fy.chalmers.se>, version 7.1,");
  EXPECT_NE(v.out.find("  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n"), std::string::npos);
  Result none = growisofs({"-R", "-J", "."});
  EXPECT_EQ(none.status, 150);
  EXPECT_TRUE(none.has("growisofs: previous \"session\" device is not specified, do use -M or -Z option"));
}

TEST_F(DvdTools, FirstSessionThenAnotherOnDvdPlusR) {
  ardsim({"insert", "1", "DVD+R"});
  // The daemon's first write: -Z because the medium is blank.
  Result z = growisofs({"-Z", dev(1), "-use-the-force-luke=notray", "-speed=4", "-R", "-J",
                        folder("one", "first.txt", "first session")});
  ASSERT_EQ(z.status, 0) << z.out;
  EXPECT_TRUE(z.has("Executing '" + std::string(Tools::mkisofs()) + " -R -J ")) << z.out;
  auto p = progress(z);
  ASSERT_FALSE(p.empty()) << z.out;
  EXPECT_EQ(p.back().second, fileSize(dev(1)));
  EXPECT_TRUE(hasLine(z, dev(1) + ": closing session")) << z.out;
  EXPECT_FALSE(z.has("reloading tray"));  // notray

  Result m = growisofs(
      {"-M", dev(1), "-use-the-force-luke=notray", "-R", "-J", folder("two", "second.txt", "second session")});
  ASSERT_EQ(m.status, 0) << m.out;
  // growisofs works out the merge point itself and shows it in the mkisofs command line it prints:
  // " -C 0,11600" would give s = 0 and nwa = 11600. The values stay at -1 when no line has it, and
  // both checks below then fail.
  long s = -1, nwa = -1;
  for (const std::string& l : m.lines()) {
    size_t at = l.find(" -C ");
    if (at != std::string::npos) std::sscanf(l.c_str() + at, " -C %ld,%ld", &s, &nwa);
  }
  EXPECT_EQ(s, 0);
  // The first image is far smaller than 11400 blocks, so a new session placed right behind its
  // data would fail here.
  EXPECT_GT(nwa, 11400);
  EXPECT_TRUE(m.has(" -M " + dev(1) + " -R -J ")) << m.out;
  // Read from the second session's start: its directory must name the files of both sessions,
  // since -M merges the earlier one.
  std::string listing = isoList(dev(1), nwa);
  EXPECT_NE(listing.find("first.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("second.txt"), std::string::npos) << listing;
  EXPECT_EQ(isoExtract(dev(1), "/first.txt", nwa), "first session");
  EXPECT_NE(statusLine(1).find("DVD+R appendable sessions=2"), std::string::npos) << statusLine(1);
}

TEST_F(DvdTools, DvdPlusRwIsOverwrittenAndWritesItsLeadOut) {
  ardsim({"insert", "1", "DVD+RW"});
  ASSERT_EQ(growisofs({"-Z", dev(1), "-use-the-force-luke=notray", "-R", "-J", folder("one", "a.txt", "a")}).status, 0);
  // A second -Z starts at block 0 again. The listing must then lack a.txt, and the status must
  // still count one session.
  Result again = growisofs({"-Z", dev(1), "-use-the-force-luke=notray,tty", "-R", "-J", folder("two", "b.txt", "b")});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(hasLine(again, dev(1) + ": writing lead-out")) << again.out;
  std::string listing = isoList(dev(1));
  EXPECT_EQ(listing.find("a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.txt"), std::string::npos) << listing;
  EXPECT_NE(statusLine(1).find("DVD+RW appendable sessions=1"), std::string::npos) << statusLine(1);
}

TEST_F(DvdTools, ImagesAndZerosAsTheDaemonWritesAndBlanksThem) {
  ardsim({"insert", "0", "DVD-R"});
  std::string image = makeImage("x.iso", folder("x", "x.txt", "from an image"));
  Result r = growisofs({"-Z", dev(0) + "=" + image, "-use-the-force-luke=notray"});
  ASSERT_EQ(r.status, 0) << r.out;
  // With =image growisofs runs no mkisofs; it copies the file itself and prints that as a
  // builtin_dd command.
  EXPECT_TRUE(r.has("Executing 'builtin_dd if=" + image + " of=" + dev(0) + " obs=32k seek=0'"));
  EXPECT_TRUE(sameBytes(readFile(dev(0)), readFile(image)));

  // Blanking "all" of a DVD+RW: zeros over the whole disc, without reading
  // an endless stream.
  ardsim({"insert", "1", "DVD+RW", "--from", image});
  Result zero = growisofs({"-Z", dev(1) + "=/dev/zero", "-use-the-force-luke", "-speed=8"});
  ASSERT_EQ(zero.status, 0) << zero.out;
  auto p = progress(zero);
  ASSERT_FALSE(p.empty());
  // 2295104 blocks of 2048 bytes are 4700372992 bytes, more than a 32-bit int can hold, hence the
  // LL.
  EXPECT_EQ(p.back().second, 2295104LL * 2048);
  EXPECT_TRUE(zero.has(dev(1) + ": reloading tray"));
  EXPECT_NE(statusLine(1).find("DVD+RW blank"), std::string::npos) << statusLine(1);
  // The disc counts as blank again and its file is empty: the zeros reported as written are not
  // stored.
  EXPECT_EQ(fileSize(dev(1)), 0);
}

TEST_F(DvdTools, DryRunOnlyTellsWhatItWouldRun) {
  ardsim({"insert", "1", "DVD+R"});
  Result r = growisofs({"-Z", dev(1), "-use-the-force-luke=notray", "-dry-run", "-R", "-J", folder("a", "a.txt", "a")});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.has("Executing '")) << r.out;
  // The command line is printed, but the disc has to stay blank.
  EXPECT_NE(statusLine(1).find("DVD+R blank"), std::string::npos);
}

TEST_F(DvdTools, GrowisofsFailsLikeTheRealProgram) {
  // Replaces the lab made by SetUp: drives 0 to 2 write, drive 3 only reads. The discs suit the
  // table: a CD as the wrong medium, a DVD in the reader, a written and closed DVD+R, and a blank
  // one for errors that come before any writing.
  ardsim({"init", "--force", "--writers", "3", "--readers", "1"});
  ardsim({"insert", "0", "CD-R"});
  ardsim({"insert", "3", "DVD+R"});
  ardsim({"insert", "1", "DVD+R", "--from", makeImage("w.iso", folder("w", "w.txt", "w"))});
  ardsim({"insert", "2", "DVD+R"});
  writeFile(scratch("plain"), "not a drive");
  // The statuses above 128 read as 128 | 2 (ENOENT) for 130, 128 | 22 (EINVAL) for 150 and 128 |
  // 124 (EMEDIUMTYPE) for 252. The text may be just a part of the printed line, as where a scratch
  // path follows. Rows on drive 2 share one blank disc, so none of them may write to it.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* line;
  } cases[] = {
      {{"-Z", "/dev/sr9", "-R", "."}, 130, ":-( unable to open64(\"/dev/sr9\",O_RDONLY): No such file or directory"},
      {{"-Z", scratch("plain"), "-R", "."}, 1, "unable to proceed with recording: Inappropriate ioctl for device"},
      {{"-Z", dev(3), "-R", "."}, 1, "unable to proceed with recording: Operation not supported"},
      // growisofs ends with 128 | errno when it cannot begin and with the
      // errno of a failed write (EINVAL 22, EIO 5).
      {{"-Z", dev(0), "-R", "."},
       252,
       "mounted media doesn't appear to be [supported] DVD\xC2\xB1RW, DVD\xC2\xB1R or Blu-ray Disc"},
      {{"-M", dev(2), "-R", "."}, 150, "    you most likely want to use -Z option."},
      {{"-Z", dev(1), "-R", "."}, 22, ":-[ WRITE@LBA=0h failed with SK=5h/ASC=21h/ACQ=02h]: Invalid argument"},
      {{"-Z", dev(2), "-R", scratch("nonexistent")}, 1, "mkisofs has failed: 2"},
      {{"-Z", dev(2) + "=" + scratch("missing.iso")}, 130, ":-( unable to open64(\""},
      {{"-Z", dev(2) + "=" + scratch("plain"), "-R"}, 1, "no genisoimage options are permitted with =, aborting..."},
      {{"-Z", dev(2)}, 1, "no genisoimage options specified, aborting..."},
      {{"-Z", dev(2), "-speed=fast", "-R", "."}, 150, "insane speed factor"},
      {{"-Z", dev(2), "-o", "x.iso", "."}, 150, "-o[utput] option is not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result r = growisofs(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.has(c.line)) << r.out;
  }
  // A "mkisofs" that prints something other than an image.
  Command garbage = command(Tools::growisofs(), {"-Z", dev(2), "-R", "."});
  // env[1] is the MKISOFS entry set by LabTest::command. /bin/echo prints its arguments and ends
  // with 0, so the failure has to come from the check of the data, not from that program's status.
  garbage.env[1] = "MKISOFS=/bin/echo";
  Result r = run(garbage);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.has("no volume descriptors found")) << r.out;
  EXPECT_NE(statusLine(2).find("DVD+R blank"), std::string::npos);
  EXPECT_NE(statusLine(1).find("DVD+R closed sessions=1"), std::string::npos);
}

TEST_F(DvdTools, GrowisofsFaultsAndABusyDrive) {
  std::string tree = folder("a", "a.txt", "a");
  ardsim({"insert", "1", "DVD+R"});
  // 156 is 128 | 28 (ENOSPC), 139 is 128 | 11 (EAGAIN), and the failed write gives the plain errno
  // 5. 1009 is the harness's 1000 + signal 9; the line is null there and is not checked.
  struct Case {
    const char* fault;
    int status;
    const char* line;
  } cases[] = {
      {"write-error", 5,
       ":-[ WRITE@LBA=91h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n"
       ":-( write failed: Input/output error\n"},
      {"no-fit", 156, "blocks are free, "},
      {"not-ready", 139, "Resource temporarily unavailable"},
      {"die", 1009, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ardsim({"fault", "1", c.fault});
    Result r = growisofs({"-Z", dev(1), "-use-the-force-luke=notray", "-R", "-J", tree});
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.line) {
      EXPECT_TRUE(r.has(c.line)) << r.out;
    }
    // One disc serves all the cases, so each fault must leave it blank for the next.
    EXPECT_NE(statusLine(1).find("DVD+R blank"), std::string::npos);
  }
  ardsim({"fault", "1", "hang"});
  // A Proc keeps this run going beside the later ones, and its destructor ends it. Waiting for the
  // speed line lets it take the drive before the second growisofs starts.
  Proc hung(command(Tools::growisofs(), {"-Z", dev(1), "-R", "-J", tree}));
  hung.readUntil("Current Write Speed", 10);
  Result busy = growisofs({"-Z", dev(1), "-R", "-J", tree});
  // 144 is 128 | 16, EBUSY.
  EXPECT_EQ(busy.status, 144);
  EXPECT_TRUE(busy.has("Device or resource busy")) << busy.out;
  Result info = mediainfo({dev(1)});
  EXPECT_TRUE(info.has("unable to open: Device or resource busy")) << info.out;
}

TEST_F(DvdTools, FormatProgressReachesAHundredPercent) {
  ardsim({"insert", "1", "DVD+RW"});
  Result r = format({dev(1)});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.lines()[0], "* BD/DVD\xC2\xB1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.");
  EXPECT_TRUE(hasLine(r, "* 4.7GB DVD+RW media detected."));
  // The daemon's parse of each piece between backspaces.
  float last = -1;
  int pieces = 0;
  for (const std::string& l : r.lines()) {
    float f;
    if (std::sscanf(l.c_str(), "* formatting %f", &f) == 1) {
      EXPECT_GE(f, last);
      last = f;
      ++pieces;
    }
  }
  // More than ten pieces show that progress came in steps, each rebuilt by lines() as a full "*
  // formatting" line.
  EXPECT_GT(pieces, 10);
  EXPECT_EQ(last, 100.0f);
  EXPECT_NE(statusLine(1).find("DVD+RW blank sessions=0 blocks=0 (0.0 MB) formatted"), std::string::npos);
  Result again = format({dev(1)});
  EXPECT_TRUE(again.has("- media is already formatted")) << again.out;
}

TEST_F(DvdTools, FormatRefusesWhatItCannotFormat) {
  ardsim({"insert", "0", "DVD+R"});
  ardsim({"insert", "1", "DVD-RW"});
  // dvd+rw-format ends with 0 also when it fails: its lines tell.
  Result plusR = format({dev(0)});
  EXPECT_EQ(plusR.status, 0);
  EXPECT_TRUE(plusR.has(":-( mounted media doesn't appear to be DVD\xC2\xB1RW, DVD-RAM or Blu-ray")) << plusR.out;
  Result sequential = format({dev(1)});
  EXPECT_TRUE(sequential.has("* 4.7GB DVD-RW media in Sequential mode detected.")) << sequential.out;
  EXPECT_TRUE(sequential.has("to insist on -force option upon mode transition")) << sequential.out;
  // After a format the word "formatted" follows the size; here the fault field does, so the
  // refusal changed nothing.
  EXPECT_NE(statusLine(1).find("DVD-RW blank sessions=0 blocks=0 (0.0 MB) fault"), std::string::npos);
  EXPECT_EQ(format({"-force", dev(1)}).status, 0);
  EXPECT_TRUE(mediainfo({dev(1)}).has(" Mounted Media:         13h, DVD-RW Restricted Overwrite\n"));
  Result missing = format({"/dev/sr9"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_TRUE(missing.has(":-( unable to open(\"/dev/sr9\"): No such file or directory")) << missing.out;
  Result usage = format({});
  EXPECT_EQ(usage.status, 0);
  EXPECT_TRUE(usage.has("- usage: dvd+rw-format"));
}

TEST_F(DvdTools, MediaInfoNamesTheMediumAndItsState) {
  // A written disc is burned once with -Z before the query. That leaves a DVD+R appendable but a
  // DVD+RW complete, although ardsim's status line calls a DVD+RW written that way appendable.
  struct Case {
    const char* medium;
    bool written;
    const char* mounted;
    const char* status;
  } cases[] = {
      {"DVD+RW", false, " Mounted Media:         1Ah, DVD+RW", " Disc status:           blank"},
      {"DVD+R", false, " Mounted Media:         1Bh, DVD+R", " Disc status:           blank"},
      {"DVD+R", true, " Mounted Media:         1Bh, DVD+R", " Disc status:           appendable"},
      {"DVD+RW", true, " Mounted Media:         1Ah, DVD+RW", " Disc status:           complete"},
      {"DVD-R", false, " Mounted Media:         11h, DVD-R Sequential", " Disc status:           blank"},
      {"DVD-RW", false, " Mounted Media:         14h, DVD-RW Sequential", " Disc status:           blank"},
  };
  std::string tree = folder("a", "a.txt", "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + (c.written ? " written" : " blank"));
    ardsim({"insert", "1", c.medium});
    if (c.written) {
      ASSERT_EQ(growisofs({"-Z", dev(1), "-use-the-force-luke=notray", "-R", tree}).status, 0);
    }
    Result r = mediainfo({dev(1)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.lines()[0], "INQUIRY:                [Optiarc ][DVD RW AD-7560A ][DX09]");
    EXPECT_TRUE(hasLine(r, c.mounted)) << r.out;
    EXPECT_TRUE(hasLine(r, c.status)) << r.out;
  }
  // A CD has no "Mounted Media" line (synth/mediainfo-cd-r.txt).
  ardsim({"insert", "1", "CD-R"});
  Result cd = mediainfo({dev(1)});
  // 252 is 128 | 124 (EMEDIUMTYPE), and 251 for the empty drive below is 128 | 123 (ENOMEDIUM).
  EXPECT_EQ(cd.status, 252);
  // The whole output is compared, so one extra line, such as a Mounted Media line, fails the test.
  EXPECT_EQ(cd.lines(),
            (std::vector<std::string>{"INQUIRY:                [Optiarc ][DVD RW AD-7560A ][DX09]",
                                      "GET [CURRENT] CONFIGURATION:", ":-( non-DVD media mounted, exiting..."}));
  ardsim({"eject", "1"});
  Result empty = mediainfo({dev(1)});
  EXPECT_EQ(empty.status, 251);
  EXPECT_TRUE(empty.has(":-( no media mounted, exiting...")) << empty.out;
  // The double-layer kinds, and a kind the drive does not write, which it
  // reads as a pressed disc.
  ardsim({"insert", "1", "DVD+R DL"});
  EXPECT_TRUE(hasLine(mediainfo({dev(1)}), " Mounted Media:         2Bh, DVD+R Double Layer"));
  ardsim({"insert", "1", "DVD-R DL"});
  EXPECT_TRUE(hasLine(mediainfo({dev(1)}), " Mounted Media:         15h, DVD-R Dual Layer Sequential"));
  ardsim({"insert", "2", "DVD+R"});
  Result reader = mediainfo({dev(2)});
  EXPECT_EQ(reader.status, 0);
  EXPECT_TRUE(hasLine(reader, " Mounted Media:         10h, DVD-ROM")) << reader.out;
  Result usage = mediainfo({});
  EXPECT_EQ(usage.status, 150);
  EXPECT_TRUE(usage.has("usage: dvd+rw-mediainfo /dev/dvd"));
  Result missing = mediainfo({"/dev/sr9"});
  EXPECT_EQ(missing.status, 130);
  EXPECT_TRUE(missing.has("/dev/sr9: unable to open: No such file or directory"));
}

}  // namespace
}  // namespace simtest
