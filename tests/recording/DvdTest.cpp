/*
 * Checks how the server drives the DVD tools: which writers suit a medium, the arguments growisofs
 * gets, what is read from its output, and formatting, medium inspection and blanking. Scripts take
 * the place of the tools; they log their arguments to files and print captured or made-up output.
 * The tests compare those logs, the hints sent to the client and the state left in the server and
 * the writer's medium. start() has to come first in each round, as it opens the connection and
 * presets the medium; options and medium are changed after it. Hints are looked up only after
 * replies->stop().
 */
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "RecordingFixture.h"
#include "core/Exception.h"
#include "recording/DvdWriting.h"
#include "recording/MediumCheck.h"
#include "recording/ToolLines.h"

namespace {

using rectest::linesOf;
using rectest::readFile;
using rectest::recordingBody;
using Args = std::vector<std::string>;

// A fixed start time makes the publisher text predictable, which is part of the arguments compared
// below.
constexpr time_t kJobStart = 1700000000;

class Dvd : public rectest::Connection {
 protected:
  // The medium is preset to DVD+R, so a test that expects another type proves that the code under
  // test has set it.
  void start(const std::string& extra = "") {
    open(toolConfig("device.TEST-1.CD 16\n" + extra), {testWriter()});
    server->burnStartTime = kJobStart;
    medium().mediumType = "DVD+R";
  }
  // One entry per argument. For a file that does not exist readFile gives "<missing>", which the
  // tests use to show that a tool was not run.
  Args recorded(const char* file) { return linesOf(readFile(path(file))); }
  // Has to name the device file of the default testWriter(), because the tools are expected to be
  // called with it.
  std::string raw() { return path("dev/sr1"); }

  // growisofs that records its arguments, $MKISOFS and its directory, then
  // prints a capture (nullptr: only its count of what it wrote; "":
  // nothing) and exits.
  void growisofs(const char* capture, int exit) {
    // The null pointer is ruled out before *capture looks at the first character.
    std::string out = !capture   ? "echo 'builtin_dd: 16*2KB out @ average 1.0x1352KBps' >&2\n"
                      : *capture ? "cat '" + capture::dataPath(capture) + "'\n"
                                 : "";
    script("growisofs", recordingBody(path("growisofs.args"), "echo \"$MKISOFS\" > '" + path("growisofs.env") +
                                                                  "'\npwd > '" + path("growisofs.pwd") + "'\n" +
                                                                  "echo x >> '" + path("growisofs.calls") + "'\n" +
                                                                  out + "exit " + std::to_string(exit)));
  }
};

}  // namespace

// The seventh speed is the one for DVD+R, the only DVD kind either drive can write.
TEST_F(Dvd, MediumFeatureCheck) {
  Writer cdOnly = testWriter("0,0,0", "dev/sr0");
  cdOnly.speed = {16, 8, 4, 0, 0, 0, 0, 0};
  Writer plusR = testWriter("0,1,0", "dev/sr1");
  plusR.speed = {16, 8, 4, 0, 0, 0, 4, 0};
  struct Case {
    const char* medium;
    const char* config;
    const char* failure;
  } cases[] = {
      {"DVD+R", "", "<none>"},
      {"DVD+RW", "", "No DVD+RW writer available!"},
      {"DVD-R", "", "No DVD-R writer available!"},
      {"DVD", "", "No DVD writer available!"},
      {"DVD+R", "DVDSupport off\n", "DVD+R support disabled!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + " " + c.config);
    // Both drives are listed and the one without DVD speeds comes first, so DVD+R passes only if
    // the check looks beyond the first writer. With DVD support off the same medium fails despite
    // the suitable drive.
    open(toolConfig(c.config), {cdOnly, plusR});
    EXPECT_EQ(failureOf([&] { server->checkMediumType(c.medium); }), c.failure);
  }
}

TEST_F(Dvd, GrowisofsArguments) {
  // In these rows -Z begins the disc anew and -M adds a session. A written disc gets -Z when
  // format or blankTOC is set, and then ",tty" as well; an image gets -Z in any case. A speed of 0
  // leaves out -speed. The image row sets DVDVideo too, but expects no -dvd-video, as no mkisofs
  // arguments follow.
  struct Case {
    const char* name;
    const char* track;  // nullptr: a data directory
    int blank, blankTOC, format, DVDVideo, laserOff, speed;
    Args expected;  // "DEV", "DEV=IMG" and "MKISOFS" stand for the paths and mkisofs's arguments
  } cases[] = {
      {"a new disc", nullptr, 1, 0, 0, 0, 0, 0, {"-Z", "DEV", "-use-the-force-luke=notray", "MKISOFS"}},
      {"another session", nullptr, 0, 0, 0, 0, 0, 0, {"-M", "DEV", "-use-the-force-luke=notray", "MKISOFS"}},
      {"started anew", nullptr, 0, 0, 1, 0, 0, 0, {"-Z", "DEV", "-use-the-force-luke=notray,tty", "MKISOFS"}},
      {"earlier sessions dropped",
       nullptr,
       0,
       1,
       0,
       0,
       1,
       4,
       {"-Z", "DEV", "-use-the-force-luke=notray,tty", "-dry-run", "-speed=4", "MKISOFS"}},
      {"a video DVD", nullptr, 0, 0, 0, 1, 0, 0, {"-M", "DEV", "-use-the-force-luke=notray", "-dvd-video", "MKISOFS"}},
      {"an image", "track001.iso", 0, 0, 0, 1, 0, 2, {"-Z", "DEV=IMG", "-use-the-force-luke=notray", "-speed=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    growisofs(nullptr, 0);
    std::string track;
    // The session is made without a data directory, and the image is put straight into the
    // session's own directory.
    if (c.track) {
      dataSession({});
      track = server->session->path().str() + "/" + c.track;
      rectest::writeFile(track, "image");
    } else {
      dataSession({{"VIDEO_TS/VIDEO_TS.IFO", "ifo"}});
      track = firstTrack();
    }
    // Only now, because start() has opened the connection anew and set up the medium.
    medium().blank = c.blank;
    server->options.volumeID = "DISC";
    server->options.blankTOC = c.blankTOC;
    server->options.format = c.format;
    server->options.DVDVideo = c.DVDVideo;
    server->options.laserOff = c.laserOff;
    server->options.speed = c.speed;
    dvd::growisofsWrite(job());

    Args expected;
    for (const std::string& a : c.expected) {
      // Order counts here, since the whole argument lists are compared.
      if (a == "MKISOFS") {
        for (const char* m : {"-disable-deep-relocation", "-joliet", "-follow-links", "-full-iso9660-filenames",
                              "-rational-rock", "-verbose", "-gui", "-volid", "DISC", "-p"})
          expected.push_back(m);
        expected.push_back(server->decoratePreparer("ARDserver Pro 2.6.5b").str());
        expected.push_back("-P");
        expected.push_back(publisherText(kJobStart, "anna", "unknown").str());
        // The track is passed as ".", so growisofs must be started inside the track's directory;
        // the recorded working directory below proves it.
        expected.push_back(".");
      } else if (a == "DEV") {
        expected.push_back(raw());
      } else if (a == "DEV=IMG") {
        expected.push_back(raw() + "=" + track);
      } else {
        expected.push_back(a);
      }
    }
    EXPECT_EQ(recorded("growisofs.args"), expected);
    EXPECT_EQ(readFile(path("growisofs.env")), path("bin/mkisofs") + "\n") << "growisofs is told which mkisofs";
    if (!c.track) {
      EXPECT_EQ(readFile(path("growisofs.pwd")), track + "\n");
    }
    // The variable may be set for the child process only. The check also needs a test run that was
    // started without MKISOFS in its environment.
    EXPECT_EQ(std::getenv("MKISOFS"), nullptr) << "the daemon's own environment stays";
  }
}

TEST_F(Dvd, WritingProgressFromCapturedRuns) {
  // The hints listed must occur, but their order is not checked and others may come too. Each row
  // writes the same small directory, so the differences come from the output and the exit code
  // alone, even for the capture of an image.
  struct Case {
    const char* capture;
    int exit;
    const char* failure;
    std::vector<std::string> hints;
    int trayReload;
  } cases[] = {
      {"growisofs-new.txt",
       0,
       "<none>",
       {"HINT growisofs started", "HINT percentDone 0.000000", "HINT percentDone 100", "HINT fixating",
        "HINT capacity 4590208 4590208 0"},
       0},
      {"growisofs-append.txt",
       0,
       "<none>",
       {"HINT percentDone 0.000000", "HINT percentDone 75.000000", "HINT capacity 4590208 4380288 0"},
       0},
      {"growisofs-image.txt", 0, "<none>", {"HINT percentDone 50.000000", "HINT fixating"}, 1},
      {"growisofs-error.txt",
       1,
       ":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]: WRITE@LBA=1c0a0h failed: Input/output error",
       {},
       1},
      {nullptr, 1, "growisofs failed", {"HINT capacity 4590208 4590208 0"}, 1},
      {nullptr, 5, "growisofs failed", {}, 1},  // any error number counts, not only 1
      {"", 0, "growisofs ended without writing anything", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture ? c.capture : "no capture");
    start();
    growisofs(c.capture, c.exit);
    dataSession({{"a.txt", "a"}});
    // A sense line in the output becomes the failure text; without one it is the plain "growisofs
    // failed". An exit code of 0 is not enough either: if nothing was written, the job fails.
    EXPECT_EQ(failureOf([&] { dvd::growisofsWrite(job()); }), c.failure);
    replies->stop();
    for (const auto& h : c.hints) EXPECT_TRUE(replies->has(h)) << h;
    EXPECT_EQ(server->trayReload, c.trayReload);
  }
}

TEST_F(Dvd, AWriteCountsWhatItWroteNotTheWholeDisc) {
  start();
  growisofs("growisofs-new.txt", 0);
  dataSession({{"a.txt", "a"}});
  dvd::growisofsWrite(job());
  replies->stop();
  // Without this check the comparison below could pass as 0 == 0.
  ASSERT_GT(medium().writtenKBytes, 0);
  // Blocks are 2 KB each, so 32 KB written must use up 16 blocks.
  EXPECT_EQ(medium().blocksCurrent - medium().blocksRemaining, medium().writtenKBytes / 2);
}

TEST_F(Dvd, WriteFormatsFirstAndRetriesAnUnopenableDrive) {
  struct Case {
    const char* name;
    const char* type;
    int blank, format;
    // The arguments are logged as one line, "DEV" standing for the device path. Blank DVD+RW and
    // DVD-RW are formatted without being asked, a written DVD+RW is left alone, and the format
    // option adds -force whatever the disc.
    const char* formatArgs;  // nullptr: not formatted
  } cases[] = {
      {"blank DVD+RW", "DVD+RW", 1, 0, "DEV"}, {"blank DVD-RW", "DVD-RW", 1, 0, "DEV"},
      {"forced", "DVD+R", 0, 1, "-force DEV"}, {"written DVD+RW", "DVD+RW", 0, 0, nullptr},
      {"blank DVD+R", "DVD+R", 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // The printf prints all percentages on one line, parted by backspaces as a terminal would
    // overwrite them. The hint for 50 percent below is only sent if the line is taken apart there.
    script("dvd+rw-format", "echo \"$*\" > '" + path("format.args") +
                                "'\nprintf '* formatting 10.0%%\\b\\b\\b\\b\\b50.0%%\\b\\b\\b\\b\\b100.0%%\\n'");
    // Fails on every call and adds a line to the log each time. The count of three therefore holds
    // only if no log from the round before is left.
    script("growisofs",
           "echo x >> '" + path("growisofs.calls") +
               "'\necho ':-( unable to open64(\"/dev/sr1\",O_RDONLY): No such file or directory'\nexit 130");
    dataSession({{"a.txt", "a"}});
    medium().mediumType = c.type;
    medium().blank = c.blank;
    server->options.format = c.format;
    // The tool complains about /dev/sr1, but the failure text names the server's own device path
    // and takes only the reason from the tool.
    EXPECT_EQ(failureOf([&] { server->writeDVD(job()); }), "unable to open " + raw() + ": No such file or directory");
    EXPECT_EQ(recorded("growisofs.calls").size(), 3u) << "three attempts";
    std::string formatted = readFile(path("format.args"));
    if (c.formatArgs) {
      std::string expected = c.formatArgs;
      expected.replace(expected.find("DEV"), 3, raw());
      EXPECT_EQ(formatted, expected + "\n");
      replies->stop();
      EXPECT_TRUE(replies->has("HINT dvd-format started"));
      EXPECT_TRUE(replies->has("HINT percentDone 50.000000"));
    } else {
      EXPECT_EQ(formatted, "<missing>");
    }
  }
}

TEST_F(Dvd, Mediainfo) {
  start();
  script("dvd+rw-mediainfo",
         "echo \"$*\" > '" + path("mediainfo.args") + "'\ncat '" + capture::dataPath("mediainfo-dvd+rw.txt") + "'");
  // A simulated drive with a simulated tool: the tool tells type and
  // blankness, whatever the client asked for.
  server->options.medium = "DVD-R";
  mediumcheck::runMediainfo(job());
  EXPECT_EQ(medium().mediumType, "DVD+RW");
  EXPECT_EQ(medium().blank, 0);
  EXPECT_EQ(readFile(path("mediainfo.args")), raw() + "\n");
  // Removed so that the second run has to write the file itself.
  std::filesystem::remove(path("mediainfo.args"));

  // Now no medium is asked for, and the result must be the same.
  server->options.medium = "";
  server->showMkisofs = 1;
  mediumcheck::runMediainfo(job());
  EXPECT_EQ(medium().mediumType, "DVD+RW");
  EXPECT_EQ(medium().blank, 0);
  EXPECT_EQ(readFile(path("mediainfo.args")), raw() + "\n");
  // Its lines reach a client that asked for the tools' output.
  replies->stop();
  EXPECT_TRUE(replies->has("MKISOFS  Mounted Media:         1Ah, DVD+RW"));
}

TEST_F(Dvd, SimulatedDriveWithoutMediainfoHoldsWhatWasAskedFor) {
  // This sets DVD+R, so the DVD-R expected at the end can only come from the options.
  start();
  server->options.medium = "DVD-R";
  mediumcheck::runMediainfo(job());  // no dvd+rw-mediainfo in this installation
  EXPECT_EQ(medium().mediumType, "DVD-R");
}

TEST_F(Dvd, Blanking) {
  // Mode "all" overwrites the DVD with /dev/zero, "fast" writes a prepared file instead. The last
  // row asks for no medium while a DVD+R is inserted, and goes to cdrecord like the CD-RW.
  struct Case {
    const char* medium;
    const char* mode;
    int laserOff, speed;
    Args expected;  // empty: blanked with cdrecord
  } cases[] = {
      {"DVD+RW", "all", 0, 4, {"-Z", "DEV=/dev/zero", "-use-the-force-luke", "-speed=4"}},
      {"DVD-RW", "fast", 1, 0, {"-Z", "DEV", "/tmp/ARDserver/blank", "-use-the-force-luke", "-dry-run"}},
      {"CD-RW", "fast", 0, 0, {}},
      {"", "all", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + " " + c.mode);
    start();
    script("growisofs",
           recordingBody(path("growisofs.args"), "cat '" + capture::dataPath("growisofs-image.txt") + "'"));
    script("cdrecord", recordingBody(path("cdrecord.args"), "exit 0"));
    server->options.medium = c.medium;
    server->options.laserOff = c.laserOff;
    server->options.speed = c.speed;
    server->run_cdrecordBlank(job(), c.mode);
    if (c.expected.empty()) {
      // The blank= argument is expected in second place; a log with fewer lines would be read past
      // its end.
      EXPECT_EQ(recorded("cdrecord.args")[1], std::string("blank=") + c.mode);
      EXPECT_EQ(readFile(path("growisofs.args")), "<missing>");
      continue;
    }
    Args expected;
    for (const auto& a : c.expected)
      expected.push_back(a == "DEV" ? raw() : a == "DEV=/dev/zero" ? raw() + "=/dev/zero" : a);
    EXPECT_EQ(recorded("growisofs.args"), expected);
    // The state is still kBlanking when the call returns; it does not free the writer.
    EXPECT_EQ(writer().state.load(), kBlanking);
    EXPECT_EQ(writer().percent.load(), 100);
    // 2295104 blocks of 2 KB are 4590208 KB, the capacity reported in the progress test above.
    EXPECT_EQ(medium().blocksTotal, 2295104);
    replies->stop();
    EXPECT_TRUE(replies->has("HINT growisofs started"));
    EXPECT_TRUE(replies->has("HINT percentDone 4.000000"));
  }
  // Without a medium asked for, the inserted DVD+RW is overwritten too.
  start();
  script("growisofs", recordingBody(path("growisofs.args"), "cat '" + capture::dataPath("growisofs-image.txt") + "'"));
  // Present although it must not run: a wrong choice of tool would leave its arguments in the log.
  script("cdrecord", recordingBody(path("cdrecord.args"), "exit 0"));
  medium().mediumType = "DVD+RW";
  server->run_cdrecordBlank(job(), "all");
  EXPECT_EQ(recorded("growisofs.args"), (Args{"-Z", raw() + "=/dev/zero", "-use-the-force-luke"}));
  EXPECT_EQ(readFile(path("cdrecord.args")), "<missing>");

  start();
  // Fails without a word, so there is no line to quote and the general text is used.
  script("growisofs", "exit 1");
  server->options.medium = "DVD+RW";
  EXPECT_EQ(failureOf([&] { server->run_cdrecordBlank(job(), "all"); }), "growisofs failed");
}
