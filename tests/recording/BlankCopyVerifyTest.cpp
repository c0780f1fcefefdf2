#include <chrono>
#include <gtest/gtest.h>

#include "RecordingFixture.h"
#include "core/Exception.h"
#include "recording/Blanking.h"
#include "recording/Verify.h"

namespace {

using rectest::linesOf;
using rectest::readFile;
using rectest::recordingBody;
using Args = std::vector<std::string>;

class Steps : public rectest::Connection {
 protected:
  // Writer 0 (0,1,0) writes; writer 1 (0,2,0, dev/sr2) reads.
  void start(const std::string& extra = "") {
    Writer reader = testWriter("0,2,0", "dev/sr2");
    reader.key = "device.READER-1";
    reader.speed = {16, 0, 0, 0, 0, 0, 0, 0};
    open(toolConfig("device.TEST-1.CD 16\ndevice.READER-1.CD 16\n" + extra), {testWriter(), reader});
    // Set directly, without waitForReader(), so the steps find their source drive without a claim
    // in the queue.
    server->readerIndex = 1;
  }
  Args recorded(const char* file) { return linesOf(readFile(path(file))); }
  // n is the number of the device node, not the writer's index: raw(2) belongs to writer 1, and
  // raw(1) is the disc being verified.
  std::string raw(int n) { return path("dev/sr" + std::to_string(n)); }
};

}  // namespace

// Speed 0 leaves the choice to the step, which comes to 8 here, while a set speed such as 4 is
// passed on. The gracetime setting becomes an argument of its own. After a success the medium
// counts as blank and the state is still kBlanking, as the step does not reset it.
TEST_F(Steps, CdBlanking) {
  struct Case {
    const char* mode;
    std::string config;
    int speed;
    Args expected;
  } cases[] = {
      {"fast", "", 0, {"dev=0,1,0", "blank=fast", "speed=8", "-v"}},
      {"all", "gracetime 2\n", 4, {"dev=0,1,0", "blank=all", "gracetime=2", "speed=4", "-v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start(c.config);
    // Silent for a while, as cdrecord is while it blanks.
    script("cdrecord", recordingBody(path("cdrecord.args"), "sleep 1.5\necho 'Blanking time:   2.001s'\nexit 0"));
    server->options.speed = c.speed;
    server->run_cdrecordBlank(job(), c.mode);
    EXPECT_EQ(recorded("cdrecord.args"), c.expected);
    EXPECT_EQ(medium().blank, 1);
    EXPECT_EQ(writer().percent.load(), 100);
    EXPECT_EQ(writer().state.load(), kBlanking);
    replies->stop();
    // An estimate (fast at speed 1: 298 seconds) while cdrecord is silent.
    EXPECT_FALSE(replies->starting("HINT percentDone 0.").empty());
    EXPECT_EQ(replies->lines().back(), "HINT percentDone 100");
  }
}

// The text in brackets on the Sense Code line becomes the error message; a cdrecord that fails
// without output gives the general one. blank is then -1, not 1 as after a success.
TEST_F(Steps, CdBlankingFailure) {
  start();
  script("cdrecord",
         "echo 'CDB:  A1 00 00 00 00 00 00 00 00 00 00 00'\necho 'Sense Key: 0x5 Illegal Request, Segment 0'\n"
         "echo 'Sense Code: 0x30 Qual 0x00 (incompatible medium installed) Fru 0x0'\nexit 255");
  EXPECT_EQ(failureOf([&] { server->run_cdrecordBlank(job(), "fast"); }), "incompatible medium installed");
  EXPECT_EQ(medium().blank, -1);
  start();
  script("cdrecord", "exit 1");
  EXPECT_EQ(failureOf([&] { server->run_cdrecordBlank(job(), "session"); }), "unknown cdrecord error");
}

// closeCD = 0 leads to -multi and to no message that the CD was closed. The second run, with the
// laser off, expects -dummy in that place and takes its error from the output of a failed write.
TEST_F(Steps, CdrecordCopy) {
  start();
  script("cdrecord",
         recordingBody(path("cdrecord.args"), "cat '" + capture::dataPath("cdrecord-write-data.txt") + "'"));
  server->options.closeCD = 0;
  copying::run_cdrecordCopy(job());
  EXPECT_EQ(recorded("cdrecord.args"),
            (Args{"dev=0,1,0", "driveropts=burnfree", "-multi", "speed=8", "-v", "-isosize", raw(2)}));
  replies->stop();
  EXPECT_TRUE(replies->has("HINT capacity 719692 719692 389864"));
  EXPECT_TRUE(replies->has("HINT Track 01: 300 of 300"));
  EXPECT_TRUE(replies->has("HINT fixating"));
  EXPECT_FALSE(replies->has("HINT CD was closed"));
  EXPECT_EQ(writer().state.load(), kFixating);

  start("laser off\n");
  script("cdrecord",
         recordingBody(path("cdrecord.args"), "cat '" + capture::dataPath("cdrecord-write-error.txt") + "'\nexit 254"));
  EXPECT_EQ(failureOf([&] { copying::run_cdrecordCopy(job()); }), "write error");
  EXPECT_EQ(recorded("cdrecord.args"),
            (Args{"dev=0,1,0", "driveropts=burnfree", "-dummy", "speed=8", "-v", "-isosize", raw(2)}));
}

// A failure message found in the output is added after "cdrdao failed"; the cdrecord output in the
// last case has none, so the bare text remains. laserOff puts --simulate between the drivers and
// the speed.
TEST_F(Steps, CdrdaoCopy) {
  struct Case {
    const char* capture;
    int exit;
    int laserOff;
    const char* failure;
  } cases[] = {
      {"cdrdao-copy.txt", 0, 0, "<none>"},
      {"cdrdao-copy.txt", 0, 1, "<none>"},
      {"cdrdao-copy-failed.txt", 1, 0, "cdrdao failed: Write data failed."},
      {"cdrecord-inq-ready.txt", 1, 0, "cdrdao failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capture) + (c.laserOff ? " simulated" : ""));
    start();
    // The output goes to stderr, so the step has to read that stream as well to see progress and
    // errors.
    script("cdrdao", recordingBody(path("cdrdao.args"),
                                   "cat '" + capture::dataPath(c.capture) + "' >&2\nexit " + std::to_string(c.exit)));
    server->options.laserOff = c.laserOff;
    EXPECT_EQ(failureOf([&] { copying::run_cdrdaoCopy(job()); }), c.failure);
    Args expected = {"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver", "generic-mmc"};
    if (c.laserOff) expected.push_back("--simulate");
    for (const char* a : {"--speed", "8", "-v", "2", "--source-device", "0,2,0", "--device", "0,1,0"})
      expected.push_back(a);
    EXPECT_EQ(recorded("cdrdao.args"), expected);
    replies->stop();
    if (c.exit == 0) {
      EXPECT_TRUE(replies->has("HINT Track 01: 43 of 43"));
      EXPECT_EQ(writer().percent.load(), 100);
      EXPECT_EQ(medium().track1IsData, 1);
    }
  }
}

// A data project fails with the number of "error:" lines, three in the second case, whereas an
// image fails with the text of its "verify failed" line.
TEST_F(Steps, Verification) {
  struct Case {
    const char* name;
    std::string track;  // "dir", a track file name, or "" for a disc copy
    int laserOff;
    std::string output;
    int exit;
    const char* failure;
    bool runs;
  } cases[] = {
      {"a data project that matches", "dir", 0, "50 MB, 50%\n100 MB, 100%\nverify OK: 2 files\n", 0, "<none>", true},
      {"three differences in a data project", "dir", 0,
       "error: a.txt differs\n10 MB, 10%\nerror: b.txt differs\nerror: c.txt missing\nverify failed: 3 files\n", 1,
       "3 verify errors", true},
      {"an image that differs", "track001.iso", 0, "error: sector 17 differs\nverify failed: 1 sector\n1 MB, 1%\n", 1,
       "verify failed: 1 sector", true},
      {"an image that matches", "track001.iso", 0, "error: none\nverify OK\n", 0, "<none>", true},
      {"a disc copy", "", 0, "verify OK\n", 0, "<none>", true},
      {"nothing compared", "", 0, "", 2, "", true},
      {"a simulated write", "dir", 1, "", 0, "<none>", false},
      {"an audio project", "track001.wav", 0, "", 0, "<none>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    script("cdrecord", "echo \"$*\" >> '" + path("cdrecord.calls") + "'");
    rectest::writeFile(path("verify.out"), c.output);
    script("ARDverify",
           recordingBody(path("verify.args"), "cat '" + path("verify.out") + "'\nexit " + std::to_string(c.exit)));
    // What the written disc is compared with: the reader's disc for a copy, otherwise the
    // project's first track or the named track file.
    std::string source = raw(2);
    if (c.track == "dir") {
      dataSession({{"a.txt", "a"}});
      source = firstTrack();
    } else if (!c.track.empty()) {
      dataSession({});
      source = server->session->path().str() + "/" + c.track;
      rectest::writeFile(source, "track");
    }
    server->options.laserOff = c.laserOff;
    EXPECT_EQ(failureOf([&] { verification::verify(job()); }), c.failure);
    replies->stop();
    // For a simulated write and for the audio track ARDverify must not even start, which shows in
    // the argument file that was not created.
    if (!c.runs) {
      EXPECT_EQ(readFile(path("verify.args")), "<missing>");
      EXPECT_FALSE(replies->has("HINT verifying"));
      continue;
    }
    EXPECT_EQ(recorded("verify.args"), (Args{"maxSpeed=16", source, raw(1)}));
    EXPECT_TRUE(replies->has("HINT verifying"));
    EXPECT_EQ(writer().state.load(), kVerifying);
    for (const auto& line : linesOf(c.output)) EXPECT_TRUE(replies->has("ARDverify " + line)) << line;
    // Without block counts 100 MB are assumed.
    if (c.output.find("50 MB, 50%") != std::string::npos) {
      EXPECT_TRUE(replies->has("HINT percentDone 50"));
      EXPECT_TRUE(replies->has("HINT percentDone 100"));
    }
  }
}

// trayReload works for one run: 1 makes verify() eject and load the disc, 0 skips that once and is
// set back to 1. So the first and third runs reload, and the second makes no cdrecord call.
TEST_F(Steps, VerificationReloadsTheTrayUnlessTheWriterDid) {
  start();
  script("cdrecord", "echo \"$*\" >> '" + path("cdrecord.calls") + "'");
  script("ARDverify", "echo 'verify OK'");
  dataSession({{"a.txt", "a"}});
  verification::verify(job());
  Args calls = recorded("cdrecord.calls");
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "dev=0,1,0 -eject"), calls.end());
  EXPECT_EQ(calls.back(), "dev=0,1,0 -load");
  EXPECT_EQ(server->trayReload, 1);

  // growisofs reloaded the tray itself: skip it once.
  ::unlink(path("cdrecord.calls").c_str());
  server->trayReload = 0;
  verification::verify(job());
  EXPECT_EQ(readFile(path("cdrecord.calls")), "<missing>");
  EXPECT_EQ(server->trayReload, 1);
  verification::verify(job());
  EXPECT_EQ(recorded("cdrecord.calls").back(), "dev=0,1,0 -load");
}

TEST_F(Steps, TwoCopiesVerifyAtTheSameTime) {
  // Copy workers of one job verify on two writers at once, after DVD
  // writes in which growisofs reloaded the tray; both use the connection's
  // tray reload flag.
  start();
  script("cdrecord", "exit 0");
  script("ARDverify", "echo \"$*\" >> '" + path("verify.calls") + "'\necho 'verify OK'");
  dataSession({{"a.txt", "a"}});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    server->trayReload = 0;
    std::string helperFailure;
    // Writer 1 is given to this connection by hand, as no claim is made for it.
    writerTable().at(1).ownerConnection = server->connectionNo;
    // helperFailure is written on the helper's thread and read after join(), so it needs no lock.
    std::thread helper([&] { helperFailure = failureOf([&] { verification::verify(job(1)); }); });
    EXPECT_EQ(failureOf([&] { verification::verify(job()); }), "<none>");
    helper.join();
    EXPECT_EQ(helperFailure, "<none>");
  }
  // Five rounds of two verifications make ten calls. Whichever thread sees the flag first, it has
  // to end at 1.
  EXPECT_EQ(recorded("verify.calls").size(), 10u);
  EXPECT_EQ(server->trayReload, 1);
}

// The cancel is sent before verify() starts, so it is already waiting when ARDverify runs. The
// first script notes the signal and goes on: six turns of 0.2 seconds print six errors, which
// gives "6 verify errors". Several lines can follow the cancel, yet the signal must be sent once.
TEST_F(Steps, VerificationCancelled) {
  start();
  script("cdrecord", "exit 0");
  // ARDverify goes on a little after the signal, as it finishes its line.
  script("ARDverify", "trap 'echo term >> \"" + path("signals") +
                          "\"' TERM\ni=0\nwhile [ $i -lt 6 ]; do echo \"$i MB, $i%\"; echo 'error: x differs'; "
                          "sleep 0.2; i=$((i+1)); done\necho 'verify cancelled'\nexit 3");
  dataSession({{"a.txt", "a"}});
  server->trayReload = 0;
  replies->send("cancel");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { verification::verify(job()); }), "6 verify errors")
      << "differences in a data project count even when cancelled";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(readFile(path("signals")), "term\n") << "one cancel only";

  // An image verification that is cancelled is no failure.
  start();
  script("cdrecord", "exit 0");
  // exec puts sleep in the shell's place, so the signal ends it directly. With a shell in between,
  // the sleep could go on for its 30 seconds and pass the limit of ten.
  script("ARDverify", "echo '1 MB, 1%'\nexec sleep 30");
  dataSession({});
  rectest::writeFile(server->session->path().str() + "/track001.iso", "iso");
  server->trayReload = 0;
  replies->send("cancel");
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { verification::verify(job()); }), "<none>");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}
