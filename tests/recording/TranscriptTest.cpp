// The parsers fed with what the real tools printed on real drives
// (tests/data/realtools, see its INDEX.md), each transcript with what it
// means as the expectation; and what cut, garbled and empty reports make
// of them: never a medium, a success or a capability they did not state.
#include <gtest/gtest.h>
#include <set>

#include "Captures.h"
#include "core/Exception.h"
#include "queues/DriveInventory.h"
#include "queues/WriterTable.h"
#include "recording/Cdrdao.h"
#include "recording/Cdrecord.h"
#include "recording/DriveReport.h"
#include "recording/MediumKinds.h"
#include "recording/MediumReport.h"
#include "recording/ToolLines.h"

namespace {

using capture::transcript;
using Media = std::set<std::string>;

// The six single-layer kinds. Rows whose drive also writes the DL kinds or DVD-RAM spell their set
// out. Being a set, it compares by content, so neither order nor repetition matters.
const Media kEveryDvd = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

// The inquiry block and the capability reports of every transcript that
// shows one: the drive's full name and what discovery makes it write.
TEST(RealDrives, NameAndWrittenMedia) {
  struct Case {
    const char* file;
    const char* name;
    // An empty set is a real expectation: the TOSHIBA DVD-ROM row demands that a drive whose name
    // promises no writing is given nothing to write.
    Media writes;
  } cases[] = {
      // The profile list says it all, the DL kinds and DVD-RAM included.
      {"wodim/checkdrive-awg170s-cdrw-ubuntu804.txt",
       "SONY DVD RW AW-G170S 1.72",
       {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD+R DL", "DVD-R DL", "DVD-RAM"}},
      {"wodim/write-data-tao-33mb-optiarc-debian2021.txt",
       "Optiarc DVD RW AD-7560A DX09",
       {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD+R DL", "DVD-R DL", "DVD-RAM"}},
      {"wodim/write-illegal-mode-gwa4080n-ubuntu910.txt", "HL-DT-ST DVD-RW GWA-4080N 0C09", kEveryDvd},
      // Combo drives: they write CDs and only read DVDs.
      {"wodim/write-dummy-sao-fails-cw8124-lkml2008.txt", "MATSHITA CD-RW  CW-8124 DACH", {"CD-R", "CD-RW"}},
      {"wodim/write-audio-sao-9tracks-gcc4240n-ubuntu2005.txt", "HL-DT-ST RW/DVD GCC-4240N 0213", {"CD-R", "CD-RW"}},
      // Profile numbers without names (older cdrecord), a DVD-R/RW drive.
      {"wodim/write-may-not-fit-dvd-image-uj815-ubuntu2006.txt",
       "MATSHITA DVD-R   UJ-815 D0C4",
       {"CD-R", "CD-RW", "DVD-R", "DVD-RW"}},
      // The excerpt's profile list lacks the current profile: it is cut,
      // and the name decides.
      {"wodim/write-opc-failed-gcc4246n-debian549094.txt", "HL-DT-ST RW/DVD GCC-4246N 0X05", {"CD-R", "CD-RW"}},
      // Page 2A names CD-R, CD-RW, DVD-R and DVD-RAM; the DVD writer's name
      // adds the kinds page 2A has no line for.
      {"wodim/prcap-hp-gh80n-github.txt",
       "hp DVD-RAM GH80N RF03",
       {"CD-R", "CD-RW", "DVD-R", "DVD-RAM", "DVD-RW", "DVD+R", "DVD+RW"}},
      // No report at all: the name is the last resort.
      {"wodim/blank-fast-incompatible-hp420n-ubuntu804.txt", "HP DVD Writer 420n 1.33", kEveryDvd},
      {"wodim/write-opc-failed-optiarc-gentoo.txt", "Optiarc DVD RW AD-7280S 1.01", kEveryDvd},
      {"wodim/write-sao-cue-sheet-rejected-gwa4080n-ubuntu910.txt", "HL-DT-ST DVD-RW GWA-4080N 0C09", kEveryDvd},
      {"wodim/write-audio-tao-13tracks-close-fails-ubuntu2006.txt", "ATAPI CD-R/RW 16X10 G.DF", {"CD-R", "CD-RW"}},
      {"wodim/write-may-not-fit-overburn-sw208b.txt", "SAMSUNG CD-R/RW SW-208B BS03", {"CD-R", "CD-RW"}},
      {"wodim/atip-cdr-toshiba-sdr6112.txt", "TOSHIBA DVD-ROM SD-R6112 1332", {}},
      {"synth/inq-plain-optiarc.txt", "Optiarc DVD RW AD-7560A DX09", kEveryDvd},
      {"synth/inq-V-disc-present.txt", "Optiarc DVD RW AD-7560A DX09", kEveryDvd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Both parsers are new for every case, so nothing learned from one drive can fill a gap in the
    // next transcript.
    InquiryParser inquiry;
    CapabilityParser report;
    // Each line goes to both parsers, since a transcript mixes inquiry block, capability report
    // and other output; each parser has to pick out its own lines and leave the rest alone. The
    // range is a data member of what transcript() returns, so a returned temporary lives until the
    // loop ends.
    for (const std::string& line : transcript(c.file).lines) {
      inquiry.parse(line.c_str());
      report.parse(line.c_str());
    }
    EXPECT_EQ(inquiry.name(), c.name);
    // The parsed name is also an input here, because it decides or adds kinds when the report is
    // cut, lacks lines or is absent. A wrong name can therefore fail both expectations; look at
    // the first one first.
    EXPECT_EQ(writtenMedia(report, inquiry.name()), c.writes);
  }
}

TEST(RealDrives, ScanLinesAndDeviceLists) {
  struct Case {
    const char* file;
    // The blanks before the bars are part of the expectation: vendors keep their padding to eight
    // characters, as in "SONY    ". An empty list means that no line of the transcript may pass
    // for a drive.
    std::vector<std::string> drives;  // "address|vendor|model|revision"
  } cases[] = {
      {"wodim/scanbus-usb-optiarc-ad7560a-debian2021.txt", {"4,0,0|Optiarc |DVD RW AD-7560A |DX09"}},
      {"wodim/scanbus-sata-sony-awg170s-ubuntu804.txt", {"5,0,0|SONY    |DVD RW AW-G170S |1.72"}},
      {"wodim/scanbus-sony-crx880a-ubuntu804.txt", {"1,0,0|SONY    |CDRWDVD CRX880A |KD09"}},
      {"wodim/scanbus-philips-cdrw48a-cdrecord20-lpi.txt", {"0,0,0|PHILIPS |CDRW48A |P1.3"}},
      {"wodim/scanbus-cdrecord302-tsst-haiku.txt", {"0,0,0|TSSTcorp|CDDVDW SH-S223F |SB03"}},
      {"wodim/scanbus-no-drive-thismachine.txt", {}},
      {"wodim/scanbus-atapi-fails-ubuntu2007.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> drives;
    // Joining the fields into one string lets a single vector comparison check number, order and
    // content of the drives, and a mismatch prints readably.
    for (const std::string& line : transcript(c.file).lines)
      if (auto e = parseScanLine(line.c_str()))
        drives.push_back(e->address() + "|" + e->vendor + "|" + e->model + "|" + e->revision);
    EXPECT_EQ(drives, c.drives);
  }
  // The configuration key comes from the scan's vendor and model.
  auto sony = parseScanLine("\t5,0,0\t500) 'SONY    ' 'DVD RW AW-G170S ' '1.72' Removable CD-ROM");
  // The assertion ends the test here if the line was not recognised, because the next line
  // dereferences the result.
  ASSERT_TRUE(sony);
  // The key keeps the padding: eight characters of vendor, one blank, then sixteen of model.
  // "SONY" is thus followed by five blanks and the model ends in one. Trimming it would yield a
  // different key.
  EXPECT_EQ(sony->scanName, "SONY     DVD RW AW-G170S ");

  // Unlike the scan lines above, this listing is expected with vendor and model free of padding,
  // "AOPEN" and not "AOPEN   ", so the two forms do not compare equal as they stand.
  std::vector<std::string> devices;
  for (const std::string& line : transcript("wodim/devices-two-drives-siduction.txt").lines)
    if (auto d = parseDevicesLine(line.c_str()))
      devices.push_back(d->path + "|" + d->permissions + "|" + d->vendor + "|" + d->model);
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/scd0|rwrw--|AOPEN|CD-RW CRW2440",
                                               "/dev/scd1|rwrw--|_NEC|DVD_RW ND-3540A"}));

  // The same drives as cdrdao sees them (the probe asks it).
  std::vector<std::string> cdrdao;
  // The device expected here, such as "ATA:1,0,0", itself contains a colon and commas, the
  // characters that separate the fields in the newer line tried below. The parser has to cope with
  // both forms.
  for (const std::string& line : transcript("cdrdao/scanbus-two-drives-cdrdao121-siduction.txt").lines)
    if (auto d = parseCdrdaoScanLine(line.c_str()))
      cdrdao.push_back(d->device + "|" + d->vendor + "|" + d->model + "|" + d->revision);
  EXPECT_EQ(cdrdao,
            (std::vector<std::string>{"ATA:1,0,0|AOPEN|CD-RW CRW2440|2.02", "ATA:1,1,0|_NEC|DVD_RW ND-3540A|1.01"}));
  // The newer form names a device path and sets blanks around its separators; these must not end
  // up in the fields.
  auto modern = parseCdrdaoScanLine("/dev/sr0 : Optiarc , DVD RW AD-7560A , DX09");
  ASSERT_TRUE(modern);
  EXPECT_EQ(modern->device, "/dev/sr0");
  EXPECT_EQ(modern->model, "DVD RW AD-7560A");
}

// Why cdrecord failed, in its own words, from every write and query that
// failed; nothing for the ones that did not.
TEST(RealDrives, CdrecordFailuresKeepTheirWords) {
  struct Case {
    const char* file;
    // Set only for the SW-208B row. There the run goes on past the "may not fit" notice and the
    // error expected is the later one from the drive; the UJ-815 row, without it, expects "may not
    // fit" itself.
    bool overburn;
    const char* error;  // errorText()
    // Kept apart from the error text: in the 13-track row the drive's words are "no seek
    // complete", and the flag alone tells that it was the fixation that failed.
    bool fixationFailed;
  } cases[] = {
      {"wodim/write-data-tao-33mb-optiarc-debian2021.txt", false, "", false},
      {"wodim/write-audio-sao-9tracks-gcc4240n-ubuntu2005.txt", false, "", false},
      {"wodim/write-pseudo-scsi-warning-awg170s-ubuntu804.txt", false, "", false},
      {"wodim/write-audio-tao-13tracks-close-fails-ubuntu2006.txt", false, "no seek complete", true},
      {"wodim/write-dummy-sao-fails-cw8124-lkml2008.txt", false, "A write error occured.", false},
      {"wodim/write-illegal-mode-gwa4080n-ubuntu910.txt", false, "illegal mode for this track", false},
      {"wodim/write-may-not-fit-dvd-image-uj815-ubuntu2006.txt", false, "may not fit", false},
      {"wodim/write-may-not-fit-overburn-sw208b.txt", true, "end of user area encountered on this track", false},
      {"wodim/write-opc-failed-gcc4246n-debian549094.txt", false, "power calibration area error", false},
      {"wodim/write-opc-failed-optiarc-gentoo.txt", false, "power calibration area error", false},
      {"wodim/write-sao-cue-sheet-rejected-gwa4080n-ubuntu910.txt", false, "invalid field in parameter list", false},
      {"wodim/blank-fast-incompatible-hp420n-ubuntu804.txt", false, "cannot write medium - incompatible format", false},
      {"wodim/scanbus-no-drive-thismachine.txt", false, "Cannot open SCSI driver! (No such file or directory)", false},
      {"wodim/msinfo-no-drive-thismachine.txt", false, "Cannot open SCSI driver! (No such file or directory)", false},
      {"wodim/scanbus-atapi-fails-ubuntu2007.txt", false, "No such file or directory. Cannot open SCSI driver.", false},
      {"wodim/atip-cdr-toshiba-sdr6112.txt", false, "", false},
      {"wodim/version-wodim1111-thismachine.txt", false, "", false},
      {"wodim/help-wodim1111-thismachine.txt", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MediumInfo medium;
    // The parser is handed a pointer to the medium, so the medium is declared first and outlives
    // it.
    CdrecordParser parser(&medium, 1000);
    parser.overburnAllowed = c.overburn;
    for (const std::string& line : transcript(c.file).lines) {
      try {
        // Feeding ends at the first line for which the parser asks to stop, so the error checked
        // below is what was known at that moment, without help from later lines.
        if (parser.parse(line.c_str(), 1000) != CdrecordParser::Stop::kNone) break;
      } catch (const Exception& e) {
        // An exception counts as a failure of this case, but the loop over the cases goes on, so
        // one run shows every transcript that goes wrong.
        ADD_FAILURE() << e.message.str();
        break;
      }
    }
    EXPECT_EQ(parser.errorText(), c.error);
    EXPECT_EQ(parser.fixationFailed, c.fixationFailed);
  }
}

TEST(RealDrives, CdrecordFailureLines) {
  struct Case {
    const char* line;
    // The line printed just before. Only the first row needs it: the reason stands there, and
    // "wodim: Permission denied. " comes back as "(Permission denied)" behind the failure, without
    // program name, full stop or trailing blank.
    const char* previous;
    // An empty string means that the line is not a failure.
    const char* failure;
  } cases[] = {
      {"Cannot open SCSI driver!", "wodim: Permission denied. ", "Cannot open SCSI driver! (Permission denied)"},
      {"Cannot open SCSI driver!", "", "Cannot open SCSI driver!"},
      {"wodim: Device or resource busy. Cannot open '/dev/sr0'. ", "",
       "Device or resource busy. Cannot open '/dev/sr0'."},
      {"/usr/bin/wodim: A write error occured.", "", "A write error occured."},
      {"/usr/bin/X11/cdrecord: Cannot close track.", "", "Cannot close track."},
      {"wodim: No disk / Wrong disk!", "", "No disk / Wrong disk!"},
      // Notices, warnings and the retries they announce explain nothing.
      {"Error trying to open /dev/cdrom exclusively (Device or resource busy)... retrying in 1 second.", "", ""},
      {"wodim: Operation not permitted. Warning: Cannot raise RLIMIT_MEMLOCK limits.", "", ""},
      {"cdrecord: WARNING: Data may not fit on current disk.", "", ""},
      {"wodim: fifo had 551 puts and 551 gets.", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The program name goes, with its path if it has one: "/usr/bin/X11/cdrecord: Cannot close
    // track." becomes "Cannot close track." The rest keeps its wording, the inner full stop of the
    // "resource busy" row included; only the trailing blank is dropped.
    EXPECT_EQ(cdrecordFailureLine(c.line, c.previous), c.failure);
  }
}

// What the writing step reads from cdrecord's progress and block counts.
TEST(RealDrives, CdrecordProgressAndBlocks) {
  struct Case {
    const char* file;
    int mbWritten, mbTotal;
    // In blocks of 2048 bytes, 512 to the MB, the data rows check out against the MB columns:
    // 359847 - 342752 = 17095 blocks are 33 MB, and 359849 + 25884 = 385733 blocks are the 753 MB
    // that overrun the disc.
    long long total, current, remaining;
    bool fixating;
  } cases[] = {
      {"wodim/write-data-tao-33mb-optiarc-debian2021.txt", 33, 33, 359847, 359847, 342752, true},
      // Tracks 1 and 2 of thirteen were written when the drive failed.
      {"wodim/write-audio-tao-13tracks-close-fails-ubuntu2006.txt", 129, 779, 359849, 359849, 8116, true},
      // The progress line and the error share a line; the data is larger
      // than the disc: the remaining blocks are negative, not dropped.
      {"wodim/write-may-not-fit-overburn-sw208b.txt", 702, 753, 359849, 359849, -25884, false},
      {"wodim/write-illegal-mode-gwa4080n-ubuntu910.txt", 0, 682, 359846, 359846, 10314, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MediumInfo medium;
    CdrecordParser parser(&medium, 1000);
    // Allowed for every row, as the overburn transcript has to be read past its notice to reach
    // the progress and the block counts.
    parser.overburnAllowed = true;
    // The parser's wish to stop is ignored here, unlike in the failure test above: the whole
    // transcript goes in, and the numbers must still be right after the lines that follow an
    // error.
    for (const std::string& line : transcript(c.file).lines) parser.parse(line.c_str(), 1000);
    EXPECT_EQ(parser.mbWritten(), c.mbWritten);
    // The total covers all tracks of the run, not the one being written: 129 of 779 MB after two
    // of thirteen tracks.
    EXPECT_EQ(parser.mbTotalOfAll(), c.mbTotal);
    EXPECT_EQ(medium.blocksTotal, c.total);
    EXPECT_EQ(medium.blocksCurrent, c.current);
    EXPECT_EQ(medium.blocksRemaining, c.remaining);
    // This is no sign of success: the illegal-mode row expects it with 0 MB written.
    EXPECT_EQ(parser.fixating, c.fixating);
  }
}

TEST(RealDrives, WhatLiesInTheDrive) {
  struct Case {
    const char* file;
    const char* kind;  // "": the report does not say
    // 1 erasable, 0 not, -1 not stated. It is not derived from the kind: the checkdrive row knows
    // a CD-RW from the current profile and still expects -1, because that report has no statement
    // on erasing.
    int erasable;
  } cases[] = {
      {"wodim/atip-cdr-toshiba-sdr6112.txt", "CD-R", 0},
      {"wodim/atip-cdrw-infodisc-brasero-log.txt", "CD-RW", 1},
      {"wodim/checkdrive-awg170s-cdrw-ubuntu804.txt", "CD-RW", -1},  // "Current: 0x000A (CD-RW)"
      {"wodim/write-data-tao-33mb-optiarc-debian2021.txt", "CD-R", 0},
      {"wodim/write-opc-failed-gcc4246n-debian549094.txt", "CD-RW", -1},
      // A DVD-RW: wodim points to dvd+rw-mediainfo, which tells.
      {"wodim/blank-fast-incompatible-hp420n-ubuntu804.txt", "", -1},
      {"synth/empty.txt", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    AtipParser atip;
    for (const std::string& line : transcript(c.file).lines) atip.parse(line.c_str());
    EXPECT_EQ(atip.kind(), c.kind);
    EXPECT_EQ(atip.erasable, c.erasable);
  }
}

TEST(RealDrives, MediainfoReports) {
  struct Case {
    const char* file;
    int status;  // where the transcript does not say: 0 for a full report, 1 after a failure
    // The outcome has to be checked before the medium is used. Lines fill the medium as they
    // arrive, so the row that fails half-way has a type and a blank state although its outcome is
    // kFailed.
    MediainfoParser::Outcome outcome;
    const char* type;  // the medium info's type afterwards ("CD-R" is the default)
    // 1 blank, 0 written to, -1 not stated; the -1 remains where no DVD was reported.
    int blank;
    const char* failure;
  } cases[] = {
      {"dvd+rw-mediainfo/dvd+r-appendable-4sessions-nd1300a-lkml2004.txt", 0, MediainfoParser::kMedium, "DVD+R", 0, ""},
      {"dvd+rw-mediainfo/dvd+r-blank-liteon-usb-ubuntu804.txt", 0, MediainfoParser::kMedium, "DVD+R", 1, ""},
      {"dvd+rw-mediainfo/dvd+r-complete-2sessions-nd3500ag-lkml2004.txt", 0, MediainfoParser::kMedium, "DVD+R", 0, ""},
      {"dvd+rw-mediainfo/dvd+r-dl-appendable-5sessions-gsah10n-ubuntu704.txt", 0, MediainfoParser::kMedium, "DVD+R DL",
       0, ""},
      {"dvd+rw-mediainfo/dvd+rw-blank-asus1608p2-ubuntu2009.txt", 0, MediainfoParser::kMedium, "DVD+RW", 1, ""},
      {"dvd+rw-mediainfo/dvd+rw-complete-formatted-asus24b1st-ubuntu1404.txt", 0, MediainfoParser::kMedium, "DVD+RW", 0,
       ""},
      {"dvd+rw-mediainfo/dvd-r-blank-gsah31n-ubuntu2017.txt", 0, MediainfoParser::kMedium, "DVD-R", 1, ""},
      {"dvd+rw-mediainfo/dvd-rw-seq-blank-aopen-lkml2005.txt", 0, MediainfoParser::kMedium, "DVD-RW", 1, ""},
      {"dvd+rw-mediainfo/dvd-rw-seq-complete-aopen-lkml2005.txt", 0, MediainfoParser::kMedium, "DVD-RW", 0, ""},
      // A report that fails half-way is no report, whatever it said before.
      {"dvd+rw-mediainfo/dvd+rw-read-track-info-fails-benq-dq60.txt", 1, MediainfoParser::kFailed, "DVD+RW", 0,
       ":-[ READ TRACK INFORMATION failed with SK=3h/ASC=11h/ACQ=05h]: Input/output error"},
      {"dvd+rw-mediainfo/no-device-thismachine.txt", -1, MediainfoParser::kFailed, "CD-R", -1,
       "/dev/sr0: unable to open: No such file or directory"},
      // A CD: no "Mounted Media" line, exit 252.
      {"synth/mediainfo-cd-r.txt", 252, MediainfoParser::kNotDvd, "CD-R", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    capture::Transcript t = transcript(c.file);
    // A status of -1 in the table means that the transcript recorded the real exit status, and
    // that one is used.
    int status = c.status >= 0 ? c.status : t.exitStatus;
    MediumInfo medium;
    MediainfoParser parser;
    for (const std::string& line : t.lines) parser.parse(line.c_str(), medium);
    EXPECT_EQ(parser.outcome(status), c.outcome);
    EXPECT_EQ(medium.mediumType, c.type);
    EXPECT_EQ(medium.blank, c.blank);
    EXPECT_EQ(parser.failure(status), c.failure);
    // The same report cut anywhere, a line cut in its middle included,
    // tells the same medium or none at all.
    for (size_t cut = 0; cut < t.text.size(); cut += 7) {
      MediumInfo part;
      MediainfoParser prefix;
      // The cut text is split the way the reader splits it, so a last line broken off in the
      // middle reaches the parser as it would from a tool that died. Steps of 7 bytes sample cuts
      // inside lines as well as between them.
      for (const std::string& line : capture::splitAsTheReaderDoes(t.text.substr(0, cut)))
        prefix.parse(line.c_str(), part);
      // Status 0 is the most favourable answer a tool can give, so here the text alone decides. A
      // prefix that yields no medium is fine; one that yields a medium has to pass the checks
      // below.
      if (prefix.outcome(0) != MediainfoParser::kMedium) continue;
      // What this guards against: a "DVD+R DL" or "DVD+RW" broken off after "DVD+R" reads like a
      // different, valid kind.
      EXPECT_EQ(part.mediumType, c.type) << "cut at " << cut;
      // Likewise for the blank state: a report that ends before stating it must not count as a
      // medium with a wrong or unknown state.
      EXPECT_EQ(part.blank, c.blank) << "cut at " << cut;
    }
  }
  MediainfoParser nothing;
  EXPECT_EQ(nothing.outcome(0), MediainfoParser::kFailed) << "a report of nothing is no medium";
  // Even with exit status 0 and no error line there are words for the failure, so a caller has
  // something to show.
  EXPECT_EQ(nothing.failure(0), "dvd+rw-mediainfo reported no medium");
}

TEST(RealDrives, WhatTheInventoryLearnsOfADisc) {
  struct Case {
    const char* file;
    const char* status;  // as the inventory words it
    long long capacity;  // blocks of 2048 bytes, -1 unknown
    long long used;
    // For an appendable disc used and free add up to the capacity: 2237440 + 57664 = 2295104. A
    // closed disc has 0 free even where used is smaller, as with 2185872 of 2295104, since nothing
    // can be added to it.
    long long free;
  } cases[] = {
      {"dvd+rw-mediainfo/dvd+r-appendable-4sessions-nd1300a-lkml2004.txt", "appendable", 2295104, 2237440, 57664},
      {"dvd+rw-mediainfo/dvd+r-blank-liteon-usb-ubuntu804.txt", "blank", 2295104, 0, 2295104},
      {"dvd+rw-mediainfo/dvd+r-complete-2sessions-nd3500ag-lkml2004.txt", "closed", 2295104, 2185872, 0},
      {"dvd+rw-mediainfo/dvd+r-dl-appendable-5sessions-gsah10n-ubuntu704.txt", "appendable", 4173824, 2790688, 1383136},
      {"dvd+rw-mediainfo/dvd+rw-blank-asus1608p2-ubuntu2009.txt", "blank", 2295104, 0, 2295104},
      {"dvd+rw-mediainfo/dvd-r-blank-gsah31n-ubuntu2017.txt", "blank", 2297888, 0, 2297888},
      {"dvd+rw-mediainfo/dvd-rw-seq-blank-aopen-lkml2005.txt", "blank", 2297888, 0, 2297888},
      {"dvd+rw-mediainfo/dvd-rw-seq-complete-aopen-lkml2005.txt", "closed", 2298496, 2298496, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    MediumInfo medium;
    MediainfoParser parser;
    for (const std::string& line : transcript(c.file).lines) parser.parse(line.c_str(), medium);
    // The last argument comes back as the record's jobId; the CD below checks this with 7.
    MediumRecord r = mediumRecordOf(medium, true, 0);
    EXPECT_EQ(r.status, c.status);
    // The table holds long long because the product outgrows 32 bits: 4173824 blocks are
    // 8547991552 bytes.
    EXPECT_EQ(r.capacityBytes, c.capacity * 2048);
    EXPECT_EQ(r.usedBytes, c.used * 2048);
    EXPECT_EQ(r.freeBytes, c.free * 2048);
  }
  // A CD: its size from the ATIP, what is written from the table of
  // contents' lead-out.
  MediumInfo cd;
  AtipParser atip;
  for (const std::string& line : transcript("wodim/atip-cdr-toshiba-sdr6112.txt").lines) atip.parse(line.c_str());
  EXPECT_EQ(atip.leadOut, 359846);
  // The ATIP parser does not touch the medium info, so capacity and blank state are carried over
  // by hand. The table of contents then adds what is written, to the same object.
  cd.capacityBlocks = atip.leadOut;
  cd.blank = 0;
  for (const std::string& line : transcript("synth/toc-cd-one-session.txt").lines) noteTocLine(line.c_str(), cd);
  MediumRecord r = mediumRecordOf(cd, true, 7);
  // For this CD the record says "written", neither "appendable" nor "closed" as for the DVDs
  // above.
  EXPECT_EQ(r.status, "written");
  EXPECT_EQ(r.usedBytes, 17095LL * 2048);
  // Free is what lies between the end of the written data and the ATIP's lead-out: 359846 - 17095
  // = 342751 blocks.
  EXPECT_EQ(r.freeBytes, (359846LL - 17095) * 2048);
  EXPECT_EQ(r.jobId, 7);
}

TEST(RealDrives, MultiSessionNumbers) {
  struct Case {
    std::vector<const char*> files;  // printed one after the other
    bool found;
    long long start, next;
    // A blank disc is an answer, not an error, so it has its own flag beside found and failure.
    // Empty output sets none of the three, and a caller has to reckon with that fourth case.
    bool noSession;
    const char* failure;
  } cases[] = {
      {{"synth/msinfo-cd-one-session.txt"}, true, 0, 28495, false, ""},
      // wodim warns about a bus,target,lun address before anything else.
      {{"wodim/write-pseudo-scsi-warning-awg170s-ubuntu804.txt", "synth/msinfo-cd-one-session.txt"},
       true,
       0,
       28495,
       false,
       ""},
      {{"synth/msinfo-blank.txt"}, false, 0, 0, true, ""},
      {{"wodim/msinfo-no-drive-thismachine.txt"},
       false,
       0,
       0,
       false,
       "Cannot open SCSI driver! (No such file or directory)"},
      {{"synth/empty.txt"}, false, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.back());
    MsinfoParser parser;
    // All files of a case go through one parser, so a warning read first must neither count as the
    // answer nor keep the later one from being found.
    for (const char* file : c.files)
      for (const std::string& line : transcript(file).lines) parser.parse(line.c_str());
    EXPECT_EQ(parser.found, c.found);
    EXPECT_EQ(parser.sessionStart, c.start);
    EXPECT_EQ(parser.nextWritable, c.next);
    EXPECT_EQ(parser.noSession, c.noSession);
    EXPECT_EQ(parser.failure.text(), c.failure);
  }
  // Lines that only look like the numbers.
  for (const char* line : {"5,0,0", "scsidev: '5,0,0'", "0,28495 MB", "-1,28495", "0,99999999999", "0,284", "12,"}) {
    SCOPED_TRACE(line);
    MsinfoParser parser;
    parser.parse(line);
    // The one line in this list that is accepted: "0,28495" cut to "0,284" is still a well-formed
    // pair, and no parser can tell from the text alone. The others are refused for a third number,
    // text around the pair, a negative start, a number out of range or a missing second number.
    if (std::string(line) == "0,284") {
      EXPECT_TRUE(parser.found);
    } else {
      EXPECT_FALSE(parser.found);
    }
  }
}

TEST(RealDrives, GrowisofsRuns) {
  struct Case {
    const char* file;
    const char* failure;
    bool leadOut, reloaded;
    // The preformat row is computed: the formula maps a start at 1.56 % to 0 and leaves 100 at
    // 100, so the printed 4.66 % becomes about 3.15 %.
    double lastPercent;  // -1: no progress
  } cases[] = {
      {"growisofs/write-iso-progress-freebsd-hellosystem102.txt", "", false, false, 98},
      {"growisofs/version-thismachine.txt", "", false, false, -1},
      {"growisofs/overwrite-dev-zero-fail-near-end-ubuntu2009.txt",
       ":-[ WRITE@LBA=230540h failed with SK=5h/ASC=21h/ACQ=02h]: Invalid argument", true, true, 99},
      {"growisofs/write-fail-48pct-flush-no-medium-ubuntu.txt",
       ":-[ WRITE@LBA=ecc50h failed with SK=0h/ASC=00h/ACQ=02h]: Input/output error", false, false, 48},
      {"growisofs/write-fail-wrlba-sk0-debian794868-quoted.txt",
       ":-[ WRITE@LBA=19c70h failed with SK=0h/ASC=00h/ACQ=03h]: Input/output error", false, false, -1},
      {"growisofs/write-fail-wrlba0-dvd-rw-aopen-lkml2005.txt", ":-( unable to WRITE@LBA=0h: Input/output error", false,
       false, -1},
      {"growisofs/write-fail-wrong-medium-type-irc.txt",
       ":-[ RESERVE TRACK failed with SK=5h/ASC=30h/ACQ=05h]: Wrong medium type", false, false, -1},
      {"growisofs/write-preformat-fail-wrlba-sk3-asc57-ubuntu2009.txt",
       ":-[ WRITE@LBA=0h failed with SK=3h/ASC=57h/ACQ=00h]: Input/output error", false, false,
       100.0 * (4.66 - 1.56) / (100 - 1.56)},
      {"growisofs/append-cross-4gb-aborting-ubuntu704.txt", ":-( next session would cross 4GB boundary, aborting...",
       false, false, -1},
      {"growisofs/no-device-thismachine.txt", "unable to open /dev/sr0: No such file or directory", false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MediumInfo medium;
    // The size the mediainfo transcripts above give for a single-layer DVD+R, set by hand because
    // growisofs is given a medium that was already inspected.
    medium.blocksTotal = medium.blocksCurrent = 2295104;
    GrowisofsParser parser;
    bool leadOut = false;
    bool reloaded = false;
    double last = -1;
    int failedLines = 0;
    for (const std::string& line : transcript(c.file).lines) {
      GrowisofsParser::Event e = parser.parse(line.c_str(), medium, "/dev/sr0");
      // An event describes one line only, so the flags are gathered over the run; plain assignment
      // would leave just what the last line said.
      leadOut |= e.leadOut;
      reloaded |= e.trayReloaded;
      if (e.hasPercent) last = e.percent;
      // Counts the lines reported as a failure. Tools often print more errors after the first, and
      // those must neither be reported again nor replace the first text.
      failedLines += e.failed;
    }
    EXPECT_EQ(parser.failure(), c.failure);
    EXPECT_EQ(failedLines, *c.failure ? 1 : 0) << "one failure, the first";
    EXPECT_EQ(leadOut, c.leadOut);
    EXPECT_EQ(reloaded, c.reloaded);
    // Half a percent absorbs rounding, yet still tells no progress (-1) from 0 % and the rescaled
    // 3.15 from the printed 4.66.
    EXPECT_NEAR(last, c.lastPercent, 0.5);
  }
  // "closing track", "closing disc": the fixation starts (once).
  MediumInfo medium;
  GrowisofsParser parser;
  EXPECT_TRUE(parser.parse("/dev/sr0: closing track", medium, "/dev/sr0").leadOut);
  // The same parser has already announced the fixation for "closing track", so this line must not
  // announce it a second time.
  EXPECT_FALSE(parser.parse("/dev/sr0: closing disc", medium, "/dev/sr0").leadOut);
  // A new parser, for a run in which "closing disc" is the first closing line: then that line has
  // to announce the fixation.
  GrowisofsParser disc;
  EXPECT_TRUE(disc.parse("/dev/sr0: closing disc", medium, "/dev/sr0").leadOut);
}

TEST(RealDrives, FormatRuns) {
  struct Case {
    const char* file;
    const char* failure;
    double lastPercent;
  } cases[] = {
      {"dvd+rw-format/blank-dvd-rw-v410-aopen-lkml2005.txt", "", -1},
      {"dvd+rw-format/blank-full-fail-opc-hellosystem103.txt", ":-( unable to PERFORM OPC: Input/output error", 0},
      {"dvd+rw-format/blank-full-fail-tur-hellosystem103.txt", ":-( unable to TEST UNIT READY: Input/output error",
       9.4},
      {"dvd+rw-format/force-full-unimplemented-dvd+rw-ubuntu2009.txt",
       "unimplemented command-line option for this media.", -1},
      {"dvd+rw-format/lead-out-fail-close-session-ubuntu2009.txt",
       ":-[ CLOSE SESSION failed with SK=5h/ASC=30h/ACQ=10h]: Wrong medium type", 85.5},
      // Exit status 0, and still a failure.
      {"dvd+rw-format/no-device-thismachine.txt", ":-( unable to open(\"/dev/sr0\"): No such file or directory", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FormatParser parser;
    double last = -1;
    for (const std::string& line : transcript(c.file).lines) {
      double percent = 0;
      // The return value says only whether the line carried progress. Failures are kept inside the
      // parser and asked for after the last line, so a false here is no error.
      if (parser.parse(line.c_str(), percent)) last = percent;
    }
    EXPECT_EQ(parser.failure(), c.failure);
    // Compared without a tolerance, unlike the growisofs runs: the expected values are percentages
    // as a tool prints them, not computed ones.
    EXPECT_DOUBLE_EQ(last, c.lastPercent);
  }
}

TEST(RealDrives, CdrdaoRuns) {
  struct Case {
    const char* file;
    const char* failure;  // failureText(), "": the run did not fail
    int written, total;
    // 0 is expected for audio and also where no drive could be opened, so it does not prove an
    // audio track; only 1 is a statement.
    int track1IsData;
  } cases[] = {
      {"cdrdao/write-data-success-sdr6372-lkml2008.txt", "", 18, 18, 0},
      {"cdrdao/simulate-audio-success-ge24lu20-ubuntu1204.txt", "", 15, 15, 0},
      {"cdrdao/simulate-fail-unit-attention-ltr40125w-lkml2002.txt",
       "cdrdao failed: Write data failed. (power on, reset, or bus device reset occurred)", 0, 0, 0},
      {"cdrdao/write-fail-write-error-hp9100b-lkml.txt", "cdrdao failed: Write data failed. (write error)", 0, 0, 0},
      {"cdrdao/copy-no-device-thismachine.txt",
       "cdrdao failed: Unable to open SCSI device 0,0,0: No such file or directory.", 0, 0, 0},
      {"cdrdao/copy-fail-cannot-set-block-size-sdr2102-ubuntu.txt", "cdrdao failed: Cannot set block size.", 0, 0, 0},
      {"cdrdao/copy-single-drive-prompt-gcc4240n-ubuntu2008.txt", "", 0, 0, 0},
      {"cdrdao/read-cd-3-data-tracks-se218bb-cdrdao124.txt", "", 0, 0, 1},
      {"cdrdao/read-toc-data-ldw811s-ubuntu2008.txt", "", 0, 0, 1},
      {"cdrdao/read-cd-audio-7tracks-ubuntu2023.txt", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MediumInfo medium;
    CdrdaoParser parser(&medium);
    for (const std::string& line : transcript(c.file).lines) parser.parse(line.c_str());
    // The worded text is asked for only where a failure is expected. For the other runs the raw
    // error must have stayed empty, which catches a harmless message taken for an error.
    EXPECT_EQ(*c.failure ? parser.failureText() : parser.error, c.failure);
    EXPECT_EQ(parser.mbWritten, c.written);
    EXPECT_EQ(parser.mbTotal, c.total);
    EXPECT_EQ(medium.track1IsData, c.track1IsData);
  }
}

TEST(RealDrives, GenisoimageRuns) {
  struct Case {
    const char* file;
    // The number of lines recognised as progress, so a missed line fails the test just as an
    // invented one does.
    int percents;
    long long extentsWritten;  // -1: none
  } cases[] = {
      {"genisoimage/progress-20mb-thismachine.txt", 22, 11415},
      {"genisoimage/print-size-thismachine.txt", 0, -1},  // the bare number is for the caller's standard output
      {"genisoimage/error-missing-path-thismachine.txt", 0, -1},
      {"genisoimage/error-msinfo-no-drive-thismachine.txt", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int percents = 0;
    long long extents = -1;
    double last = 0;
    for (const std::string& line : transcript(c.file).lines) {
      MkisofsLine m = parseMkisofsLine(line.c_str());
      if (m.kind == MkisofsLine::kPercent) {
        // Progress may repeat a value but not fall back, which a misread number would show.
        EXPECT_GE(m.percent, last);
        last = m.percent;
        ++percents;
      }
      if (m.kind == MkisofsLine::kExtentsWritten) extents = m.extents;
      // No line of these runs may be taken for a size in KBytes, the bare number of the print-size
      // run included.
      EXPECT_NE(m.kind, MkisofsLine::kKBytes) << line;
    }
    EXPECT_EQ(percents, c.percents);
    EXPECT_EQ(extents, c.extentsWritten);
  }
}

// Every transcript is replayed by some test (here, in tests/sim or in
// tests/e2e): a new one must be given a meaning.
TEST(RealDrives, EveryTranscriptIsUsed) {
  std::string sources;
  for (const char* file :
       {"recording/TranscriptTest.cpp", "recording/TranscriptStepsTest.cpp", "queues/MediumInspectionTest.cpp",
        "config/ToolChecksTranscriptTest.cpp", "sim/TranscriptFormatTest.cpp", "e2e/RealToolsTest.cpp"}) {
    // ARD_TEST_DATA is a directory directly below tests, hence the step up. A file that cannot be
    // opened adds no text, so after a rename the transcripts named only there are reported as
    // unused.
    std::ifstream in(std::string(ARD_TEST_DATA) + "/../" + file);
    std::stringstream text;
    text << in.rdbuf();
    sources += text.str();
  }
  std::vector<std::string> all = capture::allTranscripts();
  // A lower bound, so new transcripts need no change here. Without it an empty listing would let
  // the loop below pass with nothing checked.
  EXPECT_GE(all.size(), 79u);
  // The search includes the quotes, so a name inside a longer one or in a remark does not count. A
  // test therefore has to write the full name as one literal; a path put together from pieces is
  // not found.
  for (const std::string& name : all) EXPECT_NE(sources.find("\"" + name + "\""), std::string::npos) << name;
}

}  // namespace
