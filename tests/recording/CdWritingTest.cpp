/*
 * Runs the CD writing code with small shell scripts in place of cdrecord and mkisofs, and once
 * with an installed genisoimage. The scripts note their arguments in files and print prepared or
 * captured output. The tests then compare the argument lists, the hints sent to the client, the
 * exception texts and the state left in writer, medium and options. Each test begins with start(),
 * then installs its own scripts, makes a session and sets options, because server, job and
 * configuration have to exist first. The replies are looked at only after replies->stop().
 */
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "RecordingFixture.h"
#include "core/Exception.h"
#include "core/Process.h"
#include "recording/CdWriting.h"
#include "recording/ToolLines.h"

namespace {

using rectest::linesOf;
using rectest::readFile;
using rectest::recordingBody;
using Args = std::vector<std::string>;

// A fixed burn start, because the publisher text is built from it: publisher() can then work out
// the same text as the code under test.
constexpr time_t kJobStart = 1700000000;

// Fixture for all tests of this file. Its helpers give paths and texts as the configuration from
// start() makes them, so they are used only after it.
class CdWriting : public rectest::Connection {
 protected:
  // Appends extra to the basic configuration, so each setting in it must end with a newline. The
  // cdrecord script answers -msinfo and exits before the line that logs, so cdrecord.calls holds
  // only other calls. A test that needs more from cdrecord installs its own script afterwards.
  void start(const std::string& extra = "") {
    open(toolConfig("device.TEST-1.CD 16\norganization ACME\n" + extra), {testWriter()});
    server->burnStartTime = kJobStart;
    // cdrecord -msinfo for the medium inspection before an appended session.
    script("cdrecord",
           "case \"$*\" in *-msinfo*) echo 0,11702; exit 0 ;; esac\n"
           "echo \"$*\" >> '" +
               path("cdrecord.calls") + "'\nexit 0");
  }

  Args recorded(const char* file) { return linesOf(readFile(path(file))); }

  // Preparer and publisher come from the same functions the daemon has, so comparing with them
  // checks the place of these texts in the argument list, not their wording. ACME is the
  // organization set in start().
  std::string preparer() { return server->decoratePreparer("ARDserver Pro 2.6.5b").str(); }
  std::string publisher() { return publisherText(kJobStart, "anna", "ACME").str(); }
  std::string image() { return path("spool/cdimage0.iso"); }
  // The method may share its name with the namespace: before "::" only namespaces and types are
  // looked up, so capture:: still finds the functions of Captures.h.
  std::string capture(const char* name) { return capture::dataPath(name); }
};

}  // namespace

// Compares the whole argument list, order included, for boot images of several sizes, appended and
// hidden sessions, and a DVD. It also checks the working directory and which output streams of
// mkisofs are read.
TEST_F(CdWriting, MkisofsArgumentsInOrder) {
  struct Case {
    const char* name;
    bool onTheFly;
    const char* mediumType;
    // These two become the "-C" argument, as in "0,11702". With -1 they are not known yet and have
    // to come from cdrecord -msinfo, which the script from start() answers. Hidden earlier
    // sessions keep -C but lose -M; the DVD gets neither.
    long long sessionStart, nextWritable;
    int blank;
    // The size picks the boot mode: 1474560 bytes (1440 * 1024, a floppy image) needs no further
    // option, 2 MB gives -no-emul-boot and 10 MB gives -hard-disk-boot.
    long long bootSize;  // 0: no boot image
    int hfs, joliet, rockRidge, blankTOC, hideContents;
    Args expected;  // "IMG", "PREP", "PUB", "DEF" stand for the long texts
  } cases[] = {
      {"appending to an image file",
       false,
       "CD-R",
       0,
       11702,
       0,
       1474560,
       1,
       1,
       1,
       0,
       0,
       {"-disable-deep-relocation",
        "-eltorito-boot",
        "boot/boot.img",
        "-hfs",
        "-joliet",
        "-follow-links",
        "-full-iso9660-filenames",
        "-rational-rock",
        "-verbose",
        "-gui",
        "-o",
        "IMG",
        "-volid",
        "DISC",
        "-p",
        "PREP",
        "-P",
        "PUB",
        "-C",
        "0,11702",
        "-M",
        "0,1,0",
        "DEF",
        "."}},
      {"a 2 MB boot image",
       false,
       "CD-R",
       0,
       0,
       1,
       2 * 1024 * 1024,
       0,
       1,
       1,
       0,
       0,
       {"-disable-deep-relocation",
        "-eltorito-boot",
        "boot/boot.img",
        "-no-emul-boot",
        "-joliet",
        "-follow-links",
        "-full-iso9660-filenames",
        "-rational-rock",
        "-verbose",
        "-gui",
        "-o",
        "IMG",
        "-volid",
        "DISC",
        "-p",
        "PREP",
        "-P",
        "PUB",
        "DEF",
        "."}},
      {"a hard disk boot image, on the fly",
       true,
       "CD-RW",
       0,
       0,
       1,
       10485760,
       0,
       0,
       0,
       0,
       0,
       {"-disable-deep-relocation", "-eltorito-boot", "boot/boot.img", "-hard-disk-boot", "-follow-links",
        "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "DISC", "-p", "PREP", "-P", "PUB", "DEF", "."}},
      {"earlier sessions hidden (blankTOC)",
       true,
       "CD-R",
       0,
       11702,
       0,
       0,
       0,
       1,
       1,
       1,
       0,
       {"-disable-deep-relocation", "-joliet", "-follow-links", "-full-iso9660-filenames", "-rational-rock", "-verbose",
        "-gui", "-volid", "DISC", "-p", "PREP", "-P", "PUB", "-C", "0,11702", "DEF", "."}},
      {"earlier sessions hidden (hideContents)",
       true,
       "CD-R",
       0,
       11702,
       0,
       0,
       0,
       1,
       1,
       0,
       1,
       {"-disable-deep-relocation", "-joliet", "-follow-links", "-full-iso9660-filenames", "-rational-rock", "-verbose",
        "-gui", "-volid", "DISC", "-p", "PREP", "-P", "PUB", "-C", "0,11702", "DEF", "."}},
      {"session offsets asked for first",
       true,
       "CD-R",
       -1,
       -1,
       -1,
       0,
       0,
       1,
       1,
       0,
       0,
       {"-disable-deep-relocation", "-joliet", "-follow-links", "-full-iso9660-filenames", "-rational-rock", "-verbose",
        "-gui", "-volid", "DISC", "-p", "PREP", "-P", "PUB", "-C", "0,11702", "-M", "0,1,0", "DEF", "."}},
      {"a DVD: growisofs places the session",
       false,
       "DVD+R",
       0,
       11702,
       0,
       0,
       0,
       1,
       1,
       0,
       0,
       {"-disable-deep-relocation", "-joliet", "-follow-links", "-full-iso9660-filenames", "-rational-rock", "-verbose",
        "-gui", "-volid", "DISC", "-p", "PREP", "-P", "PUB", "DEF", "."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh server: bootImage is set below only where there is a boot size and
    // is not cleared, yet the later cases expect no -eltorito-boot.
    start();
    ::mkdir(path("conf/default_files").c_str(), 0755);
    // One line on each stream shows afterwards which of the two the caller was given.
    script("mkisofs", recordingBody(path("mkisofs.args"),
                                    "pwd > '" + path("mkisofs.pwd") + "'\necho on stdout\necho on stderr >&2\nexit 0"));
    dataSession({{"a.txt", "hello\n"}});
    std::string track = firstTrack();
    if (c.bootSize) {
      rectest::writeFile(track + "/boot/boot.img", "");
      // Growing an empty file gives it the wanted size without writing megabytes; only the size
      // matters here.
      ASSERT_EQ(::truncate((track + "/boot/boot.img").c_str(), c.bootSize), 0);
      server->options.bootImage = "boot/boot.img";
    }
    server->options.volumeID = "DISC";
    server->options.HFS = c.hfs;
    server->options.joliet = c.joliet;
    server->options.rockRidge = c.rockRidge;
    server->options.blankTOC = c.blankTOC;
    server->options.hideContents = c.hideContents;
    medium().mediumType = c.mediumType;
    medium().sessionStart = c.sessionStart;
    medium().nextWritable = c.nextWritable;
    medium().blank = c.blank;

    Process mkisofs(config().getProgramPath("mkisofs"));
    cdwriting::startMkisofs(job(), mkisofs, c.onTheFly);
    std::vector<std::string> output;
    while (const char* line = mkisofs.readLine()) output.emplace_back(line);
    EXPECT_EQ(mkisofs.getResult(), 0);

    Args expected = c.expected;
    // The long texts are filled in only now because they depend on the server and the directory
    // that start() set up for this case.
    for (auto& a : expected) {
      if (a == "IMG") a = image();
      if (a == "PREP") a = preparer();
      if (a == "PUB") a = publisher();
      if (a == "DEF") a = path("conf/default_files");
    }
    EXPECT_EQ(recorded("mkisofs.args"), expected);
    EXPECT_EQ(readFile(path("mkisofs.pwd")), track + "\n") << "mkisofs runs in the data track";
    // On the fly the image is on standard output; only the messages are read.
    bool separate = c.onTheFly && std::string(c.mediumType).rfind("CD-R", 0) == 0;
    // The prefix test takes in CD-RW as well as CD-R. In the other cases both streams arrive
    // together, in the order the script wrote them.
    EXPECT_EQ(output, (separate ? Args{"on stderr"} : Args{"on stdout", "on stderr"}));
    // Where the offset was unknown, the answer to -msinfo must have been stored in the medium; a
    // known offset must stay as it was.
    EXPECT_EQ(medium().nextWritable, c.nextWritable < 0 ? 11702 : c.nextWritable);
  }
}

// Gives the code texts that are too long: a user name of 200 characters must end in a publisher of
// 128, a volume ID of 40 in one of 32. An empty volume ID is replaced by a default one.
TEST_F(CdWriting, VolumeIdPreparerAndPublisherAreCut) {
  start();
  script("mkisofs", recordingBody(path("mkisofs.args"), "exit 0"));
  dataSession({{"a.txt", "x"}});
  medium().blank = 1;
  server->userId = String(std::string(200, 'u'));
  for (int hfs : {0, 1}) {
    SCOPED_TRACE(hfs);
    server->options.volumeID = "";
    server->options.HFS = hfs;
    // The default volume ID contains the time, and the clock may move on while mkisofs is started.
    // Taking the time before and after, and accepting either, keeps the test from failing at such
    // a moment.
    time_t before = std::time(nullptr);
    Process mkisofs(config().getProgramPath("mkisofs"));
    cdwriting::startMkisofs(job(), mkisofs, true);
    // Waits for the script to end, so that its argument file is complete before it is read.
    mkisofs.getResult();
    time_t after = std::time(nullptr);
    Args a = recorded("mkisofs.args");
    auto after_ = [&](const char* option) {
      for (size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == option) return a[i + 1];
      return std::string("<none>");
    };
    std::string volid = after_("-volid");
    EXPECT_TRUE(volid == defaultVolumeId(before, hfs).str() || volid == defaultVolumeId(after, hfs).str()) << volid;
    EXPECT_EQ(after_("-P").size(), 128u);
    // The first 17 characters are the part before the user name; ", User: " and seven letters add
    // 15, which makes the 32 compared. So the user follows directly and the cut falls at the end
    // of the text.
    EXPECT_EQ(after_("-P").substr(0, 32), publisherText(kJobStart, "", "").str().substr(0, 17) + ", User: uuuuuuu");
  }
  server->options.volumeID = String(std::string(40, 'v'));
  Process mkisofs(config().getProgramPath("mkisofs"));
  cdwriting::startMkisofs(job(), mkisofs, true);
  mkisofs.getResult();
  Args a = recorded("mkisofs.args");
  // The search compares whole arguments, so an uncut ID of 40 letters would not be found.
  EXPECT_NE(std::find(a.begin(), a.end(), std::string(32, 'v')), a.end());
}

// Compares the whole cdrecord argument list for images on the fly, image files, audio tracks and
// image tracks, and checks that the image really flows from mkisofs into cdrecord.
TEST_F(CdWriting, CdrecordArguments) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> tracks;  // empty: a data track
    // Counted in extents and passed on as tsize when writing on the fly. A short image is padded
    // up to 512: 100 extents get padsize=412s, while 600 and 1000 get no padding.
    long long imageSize;
    // closeCD 0 gives -multi and laserOff gives -dummy. Speed 0 names no speed and ends as speed=8
    // here, while 4 and 12 are passed on. In "every option" -dao is expected together with
    // -overburn although DAO is 0.
    int closeCD, overburn, laserOff, speed, DAO;
    // What the writer can do. The option driveropts=burnfree also needs the configuration's
    // consent: with "useBurnFree off" it is missing although this is true.
    bool burnFree;
    Args expected;  // "IMG" and "T1", "T2" stand for the paths
  } cases[] = {
      {"100 extents on the fly",
       "",
       {},
       100,
       0,
       0,
       0,
       0,
       0,
       true,
       {"dev=0,1,0", "driveropts=burnfree", "-multi", "speed=8", "-v", "tsize=100s", "-waiti", "padsize=412s", "-data",
        "-"}},
      {"a large image on the fly needs no padding",
       "",
       {},
       600,
       1,
       0,
       0,
       0,
       0,
       true,
       {"dev=0,1,0", "driveropts=burnfree", "speed=8", "-v", "tsize=600s", "-waiti", "-data", "-"}},
      {"through the image file",
       "imageOnTheFly off\n",
       {},
       100,
       1,
       0,
       0,
       0,
       0,
       true,
       {"dev=0,1,0", "driveropts=burnfree", "speed=8", "-v", "-data", "IMG"}},
      {"every option",
       "imageOnTheFly off\ngracetime 2\ncdrecordArgs -eject -sao\n",
       {},
       100,
       0,
       1,
       1,
       4,
       0,
       false,
       {"dev=0,1,0", "-eject", "-sao", "-dao", "-overburn", "-dummy", "gracetime=2", "-multi", "speed=4", "-v", "-data",
        "IMG"}},
      {"the laser switched off by the configuration",
       "laser off\nuseBurnFree off\n",
       {},
       1000,
       1,
       0,
       0,
       0,
       0,
       true,
       {"dev=0,1,0", "-dummy", "speed=8", "-v", "tsize=1000s", "-waiti", "-data", "-"}},
      {"audio tracks",
       "",
       {"track001.wav", "track002.wav"},
       0,
       1,
       0,
       0,
       0,
       1,
       true,
       {"dev=0,1,0", "driveropts=burnfree", "speed=8", "-v", "-pad", "-dao", "T1", "T2"}},
      {"an image track",
       "",
       {"track001.iso"},
       0,
       1,
       0,
       0,
       12,
       0,
       true,
       {"dev=0,1,0", "driveropts=burnfree", "speed=12", "-v", "-data", "T1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.config);
    // The empty loop leaves the last argument in $last. If that is "-", the image comes on
    // standard input, and the script saves it so that its size can be checked.
    script("cdrecord", recordingBody(path("cdrecord.args"),
                                     "for last; do :; done\n"
                                     "if [ \"$last\" = - ]; then cat > '" +
                                         path("stdin.bin") +
                                         "'; fi\n"
                                         "echo 'Track 01:    1 of    1 MB written.'\nexit 0"));
    // Writes 204800 bytes, 100 extents of 2048, whatever imageSize says. The progress line goes to
    // standard error so that it does not end up in the image.
    script("mkisofs",
           recordingBody(path("mkisofs.args"), "head -c 204800 /dev/zero\necho '  50.00% done' >&2\nexit 0"));
    // Exits with 1, so the cases cannot depend on setScheduler succeeding.
    script("setScheduler", recordingBody(path("setScheduler.args"), "exit 1"));
    Args expected = c.expected;
    if (c.tracks.empty()) {
      dataSession({{"a.txt", "x"}});
    } else {
      // An empty session gives the directory; the tracks are then put straight into it, and T1, T2
      // in the expected list become their paths.
      dataSession({});
      for (size_t i = 0; i < c.tracks.size(); ++i) {
        std::string t = server->session->path().str() + "/" + c.tracks[i];
        rectest::writeFile(t, "track");
        for (auto& a : expected)
          if (a == "T" + std::to_string(i + 1)) a = t;
      }
    }
    for (auto& a : expected)
      if (a == "IMG") a = image();
    medium().imageSize = c.imageSize;
    medium().blank = 1;
    server->options.closeCD = c.closeCD;
    server->options.overburn = c.overburn;
    server->options.laserOff = c.laserOff;
    server->options.speed = c.speed;
    server->options.DAO = c.DAO;
    writer().burnFree = c.burnFree;
    ::unlink(path("stdin.bin").c_str());

    cdwriting::run_cdrecord2(job());
    EXPECT_EQ(recorded("cdrecord.args"), expected);
    bool onTheFly = c.expected.back() == "-";
    // A missing stdin.bin counts as empty, which is right for the cases where cdrecord reads files
    // and not its standard input.
    EXPECT_EQ(readWholeFile(path("stdin.bin")).value_or("").size(), onTheFly ? 204800u : 0u)
        << "mkisofs feeds cdrecord";
    if (onTheFly) {
      EXPECT_EQ(recorded("mkisofs.args").back(), ".");
    }
    // The script reports written megabytes but no fixation, so the state stays at writing.
    EXPECT_EQ(writer().state.load(), kWriting);
  }
}

// Plays captured cdrecord output through a whole run and checks the hints for the client, the
// error text and the final state of the writer.
TEST_F(CdWriting, ProgressFromCapturedWrites) {
  struct Case {
    const char* capture;
    int exit;
    const char* failure;
    // Hints that must occur; others may come too, and their order is not checked. Capacities are
    // in KB, two for each block of 2048 bytes: 359846 blocks give 719692. The third number agrees
    // with 206182 remaining blocks less 11250: 194932 * 2 = 389864. Audio tracks are reported as
    // one running total, up to "75 of 75".
    std::vector<std::string> hints;
    bool closed;
  } cases[] = {
      {"cdrecord-write-data.txt",
       0,
       nullptr,
       {"HINT capacity 719692 719692 389864", "HINT Track 01: 0 of 300", "HINT Track 01: 150 of 300",
        "HINT Track 01: 300 of 300", "HINT fixating", "HINT percentDone 100"},
       false},
      {"cdrecord-write-audio.txt",
       0,
       nullptr,
       {"HINT capacity 719692 719692 630200", "HINT Track 01: 40 of 75", "HINT Track 01: 75 of 75", "HINT fixating"},
       true},
      {"cdrecord-write-error.txt", 1, "write error", {"HINT Track 01: 57 of 300", "HINT fixating"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    start("imageOnTheFly off\n");
    // cat passes carriage returns and backspaces through unchanged, so the run splits the output
    // as it would a live tool's.
    script("cdrecord", "cat '" + capture(c.capture) + "'\nexit " + std::to_string(c.exit));
    dataSession({{"a.txt", "x"}});
    try {
      cdwriting::run_cdrecord2(job());
      EXPECT_EQ(c.failure, nullptr);
    } catch (const Exception& e) {
      // Must be an ASSERT: without an expected failure the pointer is null and may not reach the
      // comparison below.
      ASSERT_NE(c.failure, nullptr) << e.message.str();
      EXPECT_EQ(e.message, c.failure);
    }
    replies->stop();
    for (const auto& h : c.hints) EXPECT_TRUE(replies->has(h)) << h;
    EXPECT_EQ(replies->has("HINT CD was closed"), c.closed);
    EXPECT_TRUE(replies->starting("CDRECORD").empty()) << "tool lines only when the client asks";
    if (!c.failure) {
      EXPECT_EQ(writer().state.load(), kFixating);
      EXPECT_EQ(writer().percent.load(), 100);
    }
  }
}

// With showCdrecord set, the tool's lines reach the client word for word, spacing included, behind
// "CDRECORD ". The flag belongs to the server, so it is set after start().
TEST_F(CdWriting, ToolLinesForAClientThatAsks) {
  start("imageOnTheFly off\n");
  server->showCdrecord = 1;
  script("cdrecord", "cat '" + capture("cdrecord-write-data.txt") + "'");
  dataSession({{"a.txt", "x"}});
  cdwriting::run_cdrecord2(job());
  replies->stop();
  EXPECT_TRUE(replies->has("CDRECORD Track 01:  150 of  300 MB written (fifo 100%) [buf  99%]  16.0x."));
  EXPECT_TRUE(replies->has("CDRECORD Fixating..."));
}

// Checks that run_cdrecord2 gives up during the countdown, before anything is written, and does
// not wait for cdrecord to end by itself. The text "restartWithoutMulti" is a signal for the
// caller: writeCD answers it with a second run, as the next test shows.
TEST_F(CdWriting, StoppedAtLastChance) {
  struct Case {
    const char* name;
    std::string output;
    const char* failure;
  } cases[] = {
      {"may not fit", "cat '" + capture("cdrecord-may-not-fit.txt") + "'", "may not fit"},
      {"no room for another session",
       "echo 'Blocks total: 359846 Blocks current: 200000 Blocks remaining: 11249'\n"
       "echo 'Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.'\n"
       "echo 'Last chance to quit, starting real write in    9 seconds.'",
       "restartWithoutMulti"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("imageOnTheFly off\n");
    // exec replaces the shell with sleep, so stopping the process ends the sleep itself and no
    // child is left behind holding the output open.
    script("cdrecord", c.output + "\nexec sleep 30");
    dataSession({{"a.txt", "x"}});
    // Asks for a session that leaves the disc open; only then does the room for a further session
    // matter.
    server->options.closeCD = 0;
    auto t0 = std::chrono::steady_clock::now();
    try {
      cdwriting::run_cdrecord2(job());
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, c.failure);
    }
    // Well below the 30 seconds of the sleep, so a run that merely waited for the script would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "cdrecord was stopped";
  }
}

// Follows the restart through writeCD. The first call has -multi and is stopped for lack of room;
// the second goes without it and is allowed to finish, although the same 100 blocks remain.
TEST_F(CdWriting, WriteRestartsClosedWithoutRoomForAnotherSession) {
  start("imageOnTheFly off\n");
  script("cdrecord", "echo \"$*\" >> '" + path("cdrecord.calls") +
                         "'\n"
                         "case \"$*\" in *-multi*)\n"
                         "  echo 'Blocks total: 359846 Blocks current: 20000 Blocks remaining: 100'\n"
                         "  echo 'Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.'\n"
                         "  echo 'Last chance to quit, starting real write in    9 seconds.'\n"
                         "  exec sleep 30 ;;\n"
                         "esac\n"
                         "echo 'Blocks total: 359846 Blocks current: 20000 Blocks remaining: 100'\n"
                         "echo 'Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.'\n"
                         "echo 'Last chance to quit, starting real write in    9 seconds.'\n"
                         "echo 'Track 01:    1 of    1 MB written.'\n"
                         "echo 'Fixating...'\necho 'Fixating time:    1.000s'\nexit 0");
  dataSession({{"a.txt", "x"}});
  server->options.closeCD = 0;
  cdwriting::writeCD(job());
  Args calls = recorded("cdrecord.calls");
  // Must be an ASSERT, because the lines below index both entries.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("-multi"), std::string::npos);
  EXPECT_EQ(calls[1].find("-multi"), std::string::npos);
  // The change stays in the options, so the server knows the disc was closed against the client's
  // first wish.
  EXPECT_EQ(server->options.closeCD, 1);
  replies->stop();
  EXPECT_TRUE(replies->has("HINT CD was closed"));
}

TEST_F(CdWriting, FailureTexts) {
  struct Case {
    // Shell commands, not the printed lines themselves. After "exec sleep 30" the exit line added
    // below is never reached, so those cases pass only if the message alone ends the run. The ":"
    // does nothing and stands for a tool that fails silently.
    std::string lines;
    int exit;
    const char* failure;
  } cases[] = {
      {"echo 'CDB:  51 00 00 00 00 00 00 00 22 00'\necho 'Sense Key: 0x5 Illegal Request, Segment 0'\n"
       "echo 'Sense Code: 0x30 Qual 0x05 (cannot read TOC, perhaps a DVD+RW) Fru 0x0'",
       1, "Invalid medium!"},
      {"echo 'wodim: Operation not permitted. Cannot send SCSI cmd via ioctl'", 255, "unknown cdrecord error"},
      {"echo 'wodim: Trying to use high speed medium on low speed writer.'\nexec sleep 30", 0,
       "Trying to use high speed medium on low speed writer."},
      {"echo 'wodim: Cannot read first writable address'\nexec sleep 30", 0, "can't read first writable address"},
      {"echo 'Re-load disk and hit <CR>'\nexec sleep 30", 0, "Hardware error. Try again!"},
      {":", 1, "unknown cdrecord error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    start("imageOnTheFly off\n");
    script("cdrecord", c.lines + "\nexit " + std::to_string(c.exit));
    dataSession({{"a.txt", "x"}});
    try {
      cdwriting::writeCD(job());
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, c.failure);
    }
  }
}

// cdrecord prints nothing while it fixates, so the percentage has to come from the clock. The
// script really sleeps three seconds to let it advance.
TEST_F(CdWriting, FixationProgressWhileSilent) {
  start("imageOnTheFly off\n");
  // 48x: 11250 / 75 / 48 = 3, a CD-R fixates in about 4 seconds.
  script("cdrecord",
         "echo 'Blocks total: 359846 Blocks current: 359846 Blocks remaining: 300000'\n"
         "echo 'Starting to write CD/DVD at speed  48.0 in real TAO mode for single session.'\n"
         "echo 'Track 01:    1 of    1 MB written (fifo 100%) [buf  99%]  48.0x.'\n"
         "echo 'Fixating...'\nsleep 3\necho 'Fixating time:    3.100s'\nexit 0");
  dataSession({{"a.txt", "x"}});
  cdwriting::run_cdrecord2(job());
  replies->stop();
  // The estimate is 3 * 140 / 100 = 4 seconds in whole numbers, so one silent second is worth 25
  // percent and two are worth 50.
  EXPECT_TRUE(replies->has("HINT percentDone 25"));
  EXPECT_TRUE(replies->has("HINT percentDone 50"));
  EXPECT_TRUE(replies->has("HINT percentDone 100"));
  EXPECT_FALSE(replies->has("HINT percentDone 125"));
}

// Uses the real genisoimage, so image sizes come from an actual file system. On the fly the image
// is only measured, otherwise it is written to the spool. The last part has a failing script.
TEST_F(CdWriting, MkisofsWithGenisoimage) {
  for (bool onTheFly : {false, true}) {
    SCOPED_TRACE(onTheFly ? "sizing only" : "image file");
    start(std::string("mkisofsInternalPath /usr/bin/genisoimage\nimageOnTheFly ") + (onTheFly ? "on" : "off") + "\n");
    dataSession({{"a.txt", std::string(300000, 'a')}, {"dir/b.txt", std::string(500000, 'b')}});
    medium().blank = 1;
    ::unlink(image().c_str());
    cdwriting::run_mkisofs(job());
    struct stat st {};
    if (onTheFly) {
      // The files take 147 and 245 extents of 2048 bytes, 392 together, before any directory data.
      EXPECT_GT(medium().imageSize, 390);  // 800 KB of files and the file system
      EXPECT_NE(::stat(image().c_str(), &st), 0) << "only measured";
    } else {
      ASSERT_EQ(::stat(image().c_str(), &st), 0);
      EXPECT_EQ(st.st_size, medium().writtenKBytes * 1024);
      // 800000 bytes are 781.25 KB, so the image must be larger than 780 KB.
      EXPECT_GT(medium().writtenKBytes, 780);
    }
    EXPECT_EQ(writer().state.load(), kMakingImage);
  }
  start();
  script("mkisofs", "echo 'genisoimage: No such file or directory. Invalid node - x' >&2\nexit 1");
  dataSession({{"a.txt", "x"}});
  medium().blank = 1;
  try {
    cdwriting::run_mkisofs(job());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // The client gets this fixed text and not the tool's own message.
    EXPECT_EQ(e.message, "can't make CD-image");
  }
}

// The image loses its contents only when removeSessions is on and imageOnTheFly is off; either
// setting alone leaves the bytes alone.
TEST_F(CdWriting, ReleaseImage) {
  for (const char* settings :
       {"removeSessions on\nimageOnTheFly off\n", "removeSessions on\n", "imageOnTheFly off\n"}) {
    SCOPED_TRACE(settings);
    start(settings);
    rectest::writeFile(image(), "image bytes");
    cdwriting::releaseImage(job());
    bool emptied = std::string(settings) == "removeSessions on\nimageOnTheFly off\n";
    EXPECT_EQ(readFile(image()), emptied ? "" : "image bytes");
  }
}
