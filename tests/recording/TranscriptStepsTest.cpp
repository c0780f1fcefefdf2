// The recording steps with the real tools' transcripts replayed by
// ardreplay in place of the tools: what the client is told, what the
// writer shows and which failure ends the step, in the tool's own words;
// and which media the medium check takes, refuses or fails on.
#include <gtest/gtest.h>

#include "RecordingFixture.h"
#include "core/Exception.h"
#include "queues/WriterTable.h"
#include "recording/Blanking.h"
#include "recording/CdWriting.h"
#include "recording/DvdWriting.h"

namespace {

using Args = std::vector<std::string>;

class TranscriptSteps : public rectest::Connection {
 protected:
  void start(const std::string& extra = "") {
    open(toolConfig("device.TEST-1.CD 16\nimageOnTheFly off\n" + extra), {testWriter()});
    server->burnStartTime = 1700000000;
  }

  // The tool replays the transcripts (one after the other) and exits with
  // status; progress lines end with a carriage return as on a terminal.
  void replaying(const char* tool, const std::vector<std::string>& transcripts, int status) {
    std::string command = std::string("exec '") + ARD_REPLAY + "' --delay 0 --progress-cr --status " +
                          std::to_string(status);
    for (const std::string& t : transcripts) command += " '" + capture::realtoolPath(t) + "'";
    script(tool, command);
  }

  // The HINT lines after the first "HINT fixating" (or all when none).
  std::vector<std::string> hintsAfterFixating() {
    std::vector<std::string> after;
    bool fixating = false;
    for (const std::string& l : replies->lines()) {
      if (l == "HINT fixating") fixating = true;
      if (fixating && l.rfind("HINT ", 0) == 0) after.push_back(l);
    }
    return after;
  }
};

TEST_F(TranscriptSteps, CdWrites) {
  struct Case {
    const char* file;
    int status;
    const char* failure;
    const char* progress;  // a HINT that must come
    bool fixated;          // "percentDone 100" after "fixating"
  } cases[] = {
      {"wodim/write-data-tao-33mb-optiarc-debian2021.txt", 0, "<none>", "HINT Track 01: 33 of 33", true},
      // "Fixating time" after "Cannot close track." is no finished fixation.
      {"wodim/write-audio-tao-13tracks-close-fails-ubuntu2006.txt", 255, "no seek complete",
       "HINT Track 01: 129 of 779", false},
      {"wodim/write-dummy-sao-fails-cw8124-lkml2008.txt", 255, "A write error occured.", "HINT Track 01: 0 of 698",
       true},
      {"wodim/write-illegal-mode-gwa4080n-ubuntu910.txt", 255, "illegal mode for this track", "HINT Track 01: 0 of 682",
       true},
      {"wodim/write-opc-failed-optiarc-gentoo.txt", 255, "power calibration area error", nullptr, false},
      {"wodim/write-sao-cue-sheet-rejected-gwa4080n-ubuntu910.txt", 255, "invalid field in parameter list", nullptr,
       false},
      // A cdrecord that says nothing and exits 0 has written nothing.
      {"synth/empty.txt", 0, "cdrecord ended without writing anything", nullptr, false},
      {"wodim/scanbus-no-drive-thismachine.txt", 255, "Cannot open SCSI driver! (No such file or directory)", nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    start();
    replaying("cdrecord", {c.file}, c.status);
    dataSession({{"a.txt", "x"}});
    EXPECT_EQ(failureOf([&] { cdwriting::run_cdrecord2(job()); }), c.failure);
    replies->stop();
    if (c.progress) {
      EXPECT_TRUE(replies->has(c.progress)) << c.progress;
    }
    std::vector<std::string> after = hintsAfterFixating();
    bool done = std::find(after.begin(), after.end(), "HINT percentDone 100") != after.end();
    EXPECT_EQ(done, c.fixated);
  }
}

TEST_F(TranscriptSteps, DvdWrites) {
  struct Case {
    const char* file;
    int status;
    const char* failure;
    bool fixating;
  } cases[] = {
      {"growisofs/write-iso-progress-freebsd-hellosystem102.txt", 0, "<none>", false},
      // growisofs flushes and writes the lead-out after the failure; the
      // step reads on and fails with the line that explains it.
      {"growisofs/overwrite-dev-zero-fail-near-end-ubuntu2009.txt", 22,
       ":-[ WRITE@LBA=230540h failed with SK=5h/ASC=21h/ACQ=02h]: Invalid argument", true},
      {"growisofs/write-fail-48pct-flush-no-medium-ubuntu.txt", 5,
       ":-[ WRITE@LBA=ecc50h failed with SK=0h/ASC=00h/ACQ=02h]: Input/output error", false},
      {"growisofs/write-fail-wrlba0-dvd-rw-aopen-lkml2005.txt", 5, ":-( unable to WRITE@LBA=0h: Input/output error",
       false},
      {"growisofs/write-preformat-fail-wrlba-sk3-asc57-ubuntu2009.txt", 5,
       ":-[ WRITE@LBA=0h failed with SK=3h/ASC=57h/ACQ=00h]: Input/output error", false},
      {"growisofs/append-cross-4gb-aborting-ubuntu704.txt", 156,
       ":-( next session would cross 4GB boundary, aborting...", false},
      // A failure line is a failure whatever the exit status says.
      {"growisofs/write-fail-wrong-medium-type-irc.txt", 0,
       ":-[ RESERVE TRACK failed with SK=5h/ASC=30h/ACQ=05h]: Wrong medium type", false},
      {"synth/empty.txt", 0, "growisofs ended without writing anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    start();
    medium().mediumType = "DVD+R";
    medium().blank = 1;
    replaying("growisofs", {c.file}, c.status);
    dataSession({{"a.txt", "x"}});
    EXPECT_EQ(failureOf([&] { dvd::growisofsWrite(job()); }), c.failure);
    replies->stop();
    EXPECT_EQ(replies->has("HINT fixating"), c.fixating);
  }
}

TEST_F(TranscriptSteps, ADoubleLayerDiscHoldsTwiceAsMuch) {
  struct Case {
    const char* type;
    const char* capacity;
  } cases[] = {
      {"DVD+R", "HINT capacity 4590208 4590208 "},
      {"DVD+R DL", "HINT capacity 8347648 8347648 "},
      {"DVD-R DL", "HINT capacity 8343424 8343424 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    start();
    medium().mediumType = c.type;
    medium().blank = 1;
    replaying("growisofs", {"growisofs/write-iso-progress-freebsd-hellosystem102.txt"}, 0);
    dataSession({{"a.txt", "x"}});
    EXPECT_EQ(failureOf([&] { dvd::growisofsWrite(job()); }), "<none>");
    replies->stop();
    EXPECT_EQ(replies->starting(c.capacity).size(), 1u) << c.capacity;
  }
}

// A formatted DVD+RW reads "complete" with nothing on it
// (dvd+rw-complete-formatted-asus24b1st-ubuntu1404.txt): growisofs -M finds
// no file system to add to and writes nothing, so the disc is written anew;
// on a write-once disc the same answer is a failure.
TEST_F(TranscriptSteps, ARewritableDiscWithoutASessionIsWrittenAnew) {
  struct Case {
    const char* type;
    const char* failure;
    Args modes;
  } cases[] = {
      {"DVD+RW", "<none>", {"-M", "-Z"}},
      {"DVD+R", ":-( /dev/sr1 doesn't look like isofs...", {"-M"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    start();
    medium().mediumType = c.type;
    medium().blank = 0;
    script("growisofs", "echo \"$1\" >> '" + path("growisofs.modes") +
                            "'\n"
                            "if [ \"$1\" = -M ]; then\n"
                            "  echo ':-( /dev/sr1 doesn'\\''t look like isofs...'\n"
                            "  echo '    you most likely want to use -Z option.'\n  exit 150\nfi\n"
                            "exec '" +
                            std::string(ARD_REPLAY) + "' --delay 0 '" +
                            capture::realtoolPath("growisofs/write-iso-progress-freebsd-hellosystem102.txt") + "'");
    dataSession({{"a.txt", "x"}});
    EXPECT_EQ(failureOf([&] { server->writeDVD(job()); }), c.failure);
    EXPECT_EQ(rectest::linesOf(rectest::readFile(path("growisofs.modes"))), c.modes);
  }
}

TEST_F(TranscriptSteps, DvdFormats) {
  // dvd+rw-format ends with 0 in every one of them.
  struct Case {
    const char* file;
    const char* failure;
  } cases[] = {
      {"dvd+rw-format/blank-dvd-rw-v410-aopen-lkml2005.txt", "<none>"},
      {"dvd+rw-format/lead-out-fail-close-session-ubuntu2009.txt",
       "dvd+rw-format: :-[ CLOSE SESSION failed with SK=5h/ASC=30h/ACQ=10h]: Wrong medium type"},
      {"dvd+rw-format/no-device-thismachine.txt",
       "dvd+rw-format: :-( unable to open(\"/dev/sr0\"): No such file or directory"},
      {"dvd+rw-format/blank-full-fail-tur-hellosystem103.txt",
       "dvd+rw-format: :-( unable to TEST UNIT READY: Input/output error"},
      {"dvd+rw-format/blank-full-fail-opc-hellosystem103.txt",
       "dvd+rw-format: :-( unable to PERFORM OPC: Input/output error"},
      {"dvd+rw-format/force-full-unimplemented-dvd+rw-ubuntu2009.txt",
       "dvd+rw-format: unimplemented command-line option for this media."},
      {"synth/empty.txt", "dvd+rw-format printed nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    start();
    replaying("dvd+rw-format", {c.file}, 0);
    EXPECT_EQ(failureOf([&] { dvd::format(job(), false); }), c.failure);
  }
}

TEST_F(TranscriptSteps, CdrdaoCopies) {
  struct Case {
    const char* file;
    int status;
    const char* failure;
  } cases[] = {
      {"cdrdao/write-data-success-sdr6372-lkml2008.txt", 0, "<none>"},
      {"cdrdao/simulate-fail-unit-attention-ltr40125w-lkml2002.txt", 1,
       "cdrdao failed: Write data failed. (power on, reset, or bus device reset occurred)"},
      {"cdrdao/copy-no-device-thismachine.txt", 1,
       "cdrdao failed: Unable to open SCSI device 0,0,0: No such file or directory."},
      {"synth/empty.txt", 0, "cdrdao ended without copying anything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    start();
    server->readerIndex = 0;
    replaying("cdrdao", {c.file}, c.status);
    EXPECT_EQ(failureOf([&] { copying::run_cdrdaoCopy(job()); }), c.failure);
  }
}

// What the medium check makes of the drive's reports: the kind it takes,
// or the reason it refuses the disc with (901, eject), or its failure.
TEST_F(TranscriptSteps, MediumCheck) {
  Writer dvdWriter = testWriter();
  dvdWriter.media = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW";
  Writer dlWriter = dvdWriter;
  dlWriter.media = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD+R DL, DVD-R DL";
  Writer cdWriter = testWriter();
  cdWriter.speed = {16, 8, 4, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Writer writer;
    const char* atip;  // what cdrecord -v -atip prints
    const char* mediainfo;
    int mediainfoStatus;
    const char* type;
    const char* refusal;  // "": taken; nullptr: the check fails
    const char* failure;  // "<none>": the check ends
  } cases[] = {
      {"CD-RW by its ATIP", dvdWriter, "wodim/atip-cdrw-infodisc-brasero-log.txt", "synth/mediainfo-cd-r.txt", 252,
       "CD-RW", "", "<none>"},
      {"CD-R by its current profile", dvdWriter, "wodim/write-data-tao-33mb-optiarc-debian2021.txt",
       "synth/mediainfo-cd-r.txt", 252, "CD-R", "", "<none>"},
      {"CD-RW by the profile", dvdWriter, "wodim/checkdrive-awg170s-cdrw-ubuntu804.txt", "synth/mediainfo-cd-r.txt",
       252, "CD-RW", "", "<none>"},
      {"a pressed CD", dvdWriter, "synth/empty.txt", "synth/mediainfo-cd-r.txt", 252, "CD-ROM",
       "a pressed CD-ROM cannot be written -> eject", "<none>"},
      {"a blank DVD-R", dvdWriter, "synth/empty.txt", "dvd+rw-mediainfo/dvd-r-blank-gsah31n-ubuntu2017.txt", 0, "DVD-R",
       "", "<none>"},
      {"a DVD-RW when wodim points to dvd+rw-mediainfo", dvdWriter,
       "wodim/blank-fast-incompatible-hp420n-ubuntu804.txt", "dvd+rw-mediainfo/dvd-rw-seq-blank-aopen-lkml2005.txt", 0,
       "DVD-RW", "", "<none>"},
      // DVD+R DL is written by growisofs where the drive writes it, never
      // by cdrecord.
      {"DVD+R DL in a drive without DL", dvdWriter, "synth/empty.txt",
       "dvd+rw-mediainfo/dvd+r-dl-appendable-5sessions-gsah10n-ubuntu704.txt", 0, "DVD+R DL",
       "DVD+R DL is not written by this drive (TEST WRITER) -> eject", "<none>"},
      {"DVD+R DL in a DL writer", dlWriter, "synth/empty.txt",
       "dvd+rw-mediainfo/dvd+r-dl-appendable-5sessions-gsah10n-ubuntu704.txt", 0, "DVD+R DL", "", "<none>"},
      {"a DVD in a CD writer", cdWriter, "synth/empty.txt", "dvd+rw-mediainfo/dvd+r-blank-liteon-usb-ubuntu804.txt", 0,
       "DVD+R", "DVD+R is not written by this drive (TEST WRITER) -> eject", "<none>"},
      // A report that fails is no medium to append to.
      {"a failing report", dvdWriter, "synth/empty.txt", "dvd+rw-mediainfo/dvd+rw-read-track-info-fails-benq-dq60.txt",
       1, "DVD+RW", nullptr,
       "dvd+rw-mediainfo: :-[ READ TRACK INFORMATION failed with SK=3h/ASC=11h/ACQ=05h]: Input/output error"},
      {"no drive", dvdWriter, "wodim/msinfo-no-drive-thismachine.txt", "dvd+rw-mediainfo/no-device-thismachine.txt",
       130, "CD-R", nullptr, "dvd+rw-mediainfo: /dev/sr0: unable to open: No such file or directory"},
      {"a report of nothing", dvdWriter, "synth/empty.txt", "synth/empty.txt", 0, "CD-R", nullptr,
       "dvd+rw-mediainfo: dvd+rw-mediainfo reported no medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(toolConfig("writeProtection off\n"), {c.writer});
    replaying("cdrecord", {c.atip}, 0);
    replaying("dvd+rw-mediainfo", {c.mediainfo}, c.mediainfoStatus);
    bool ok = false;
    std::string failure = failureOf([&] { ok = server->isMediumOK(job()); });
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(medium().mediumType, c.type);
    replies->stop();
    std::vector<std::string> refused = replies->starting("901");
    if (!c.refusal) {
      EXPECT_TRUE(refused.empty());
      continue;
    }
    EXPECT_EQ(ok, *c.refusal == '\0');
    if (*c.refusal) {
      EXPECT_EQ(refused, (std::vector<std::string>{std::string("901 ") + c.type, std::string("901 ") + c.refusal}));
    } else {
      EXPECT_TRUE(refused.empty());
    }
  }
}

}  // namespace
