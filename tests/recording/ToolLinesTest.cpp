/*
 * Checks how the text printed by mkisofs, growisofs, dvd+rw-format, dvd+rw-mediainfo and cdrdao
 * becomes kinds, percentages, medium facts and failure messages, and checks the arithmetic behind
 * the percentage estimates. Captured runs are fed in line by line and judged by their totals,
 * while tables of single lines pin down the edge cases. Free functions judge a line on its own.
 * The parser objects remember earlier lines, such as the first percentage or the first failure, so
 * a run needs its lines in order and a run or table row gets a fresh parser. Several parsers also
 * write what they learn into a MediumInfo owned by the test.
 */
#include <gtest/gtest.h>

#include "Captures.h"
#include "core/Exception.h"
#include "queues/WriterTable.h"
#include "recording/Cdrdao.h"
#include "recording/MediumReport.h"
#include "recording/ToolLines.h"

// Follows one whole image run. The last percentage in it is 90.77, not 100, so the extents-written
// line is what tells how much was really written.
TEST(MkisofsLines, RealImageRun) {
  int percentLines = 0;
  double lastPercent = 0;
  long long written = 0;
  for (const std::string& line : capture::lines("mkisofs-image.txt")) {
    MkisofsLine m = parseMkisofsLine(line.c_str());
    // These two kinds must not turn up in a real run: a progress or summary line mistaken for one
    // of them would pass a wrong size on.
    EXPECT_NE(m.kind, MkisofsLine::kScheduled);
    EXPECT_NE(m.kind, MkisofsLine::kKBytes) << line;
    if (m.kind == MkisofsLine::kPercent) {
      ++percentLines;
      // Strictly greater, starting from 0: a repeated, falling or zero percentage fails here.
      EXPECT_GT(m.percent, lastPercent);
      lastPercent = m.percent;
    }
    if (m.kind == MkisofsLine::kExtentsWritten) written = m.extents;
  }
  EXPECT_EQ(percentLines, 11);
  EXPECT_DOUBLE_EQ(lastPercent, 90.77);
  EXPECT_EQ(written, 6066);
}

// The sizing run announces its extents without writing them. Its 6066 equals the count written in
// the image run above, so both kinds of line must yield the same unit.
TEST(MkisofsLines, SizingRun) {
  long long scheduled = 0;
  for (const std::string& line : capture::lines("mkisofs-print-size.txt")) {
    MkisofsLine m = parseMkisofsLine(line.c_str());
    if (m.kind == MkisofsLine::kScheduled) scheduled = m.extents;
  }
  EXPECT_EQ(scheduled, 6066);
}

// The number at the start of a line is not enough to give it a kind: a bare "6056" stays kOther. A
// count too large for long long is also kOther instead of a wrapped or clamped size. For a percent
// line, extents holds the whole part, 4 for 4.78.
TEST(MkisofsLines, Table) {
  struct Case {
    const char* line;
    MkisofsLine::Kind kind;
    long long extents;
    double percent;
  } cases[] = {
      {"  4.78% done, estimate finish Mon Dec 21 00:04:24 2026", MkisofsLine::kPercent, 4, 4.78},
      {"104804 extents written (204 MB)", MkisofsLine::kExtentsWritten, 104804, 0},
      {"  2048 extents so far", MkisofsLine::kKBytes, 2048, 0},
      {"Total extents scheduled to be written = 104804", MkisofsLine::kScheduled, 104804, 0},
      {"6056", MkisofsLine::kOther, 6056, 0},
      {"Max brk space used 0", MkisofsLine::kOther, 0, 0},
      {"", MkisofsLine::kOther, 0, 0},
      {"99999999999999999999999 extents written", MkisofsLine::kOther, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MkisofsLine m = parseMkisofsLine(c.line);
    EXPECT_EQ(m.kind, c.kind);
    // For kOther the extents value carries no meaning, so the table's number is not compared;
    // percent must still be 0.
    if (c.kind != MkisofsLine::kOther) {
      EXPECT_EQ(m.extents, c.extents);
    }
    EXPECT_DOUBLE_EQ(m.percent, c.percent);
  }
}

// The choice rests on the exact size. Only the 1200, 1440 and 2880 KB floppy sizes give no option,
// which leaves mkisofs at its default of floppy emulation; one byte more than 1474560 already
// means no emulation. From 10485760 bytes (10 MB) on, the image is taken for a hard disk, and a
// size of -1 falls back to no emulation.
TEST(MkisofsArguments, BootImageOptionBySize) {
  struct Case {
    long long size;
    const char* option;
  } cases[] = {
      {1228800, ""},
      {1474560, ""},
      {2949120, ""},
      {1474561, "-no-emul-boot"},
      {2 * 1024 * 1024, "-no-emul-boot"},
      {2048, "-no-emul-boot"},
      {10485759, "-no-emul-boot"},
      {10485760, "-hard-disk-boot"},
      {-1, "-no-emul-boot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_STREQ(bootImageOption(c.size), c.option);
  }
}

// The texts show local time, so the zone is set to UTC before anything is formatted; otherwise the
// expected hours would depend on the machine.
TEST(MkisofsArguments, DefaultVolumeIdAndPublisher) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(defaultVolumeId(t, false), "2023-11-14 22:13");
  // With true the colon gives way to an underscore; the rest of the volume id stays the same.
  EXPECT_EQ(defaultVolumeId(t, true), "2023-11-14 22_13");
  EXPECT_EQ(publisherText(t, "anna", "unknown"), "20231114 22:13:20, User: anna, Org: unknown");
}

// Percentages are rescaled so that the first one seen becomes 0 and 100 stays 100: with first =
// 2.42, a printed 99.56 becomes (99.56 - 2.42) * 100 / 97.58, about 99.55. The base lives in the
// parser, so one parser must see the whole run.
TEST(GrowisofsParser, NewDiscFromADirectory) {
  MediumInfo medium;
  medium.blocksTotal = medium.blocksCurrent = 2295104;
  GrowisofsParser parser;
  std::vector<double> percents;
  bool leadOut = false;
  bool reloaded = false;
  bool done = false;
  for (const std::string& line : capture::lines("growisofs-new.txt")) {
    auto e = parser.parse(line.c_str(), medium, "/dev/sr1");
    if (e.hasPercent) percents.push_back(e.percent);
    // An event describes a single line, so the flags are gathered over the run; the last event
    // alone would not show them.
    leadOut |= e.leadOut;
    reloaded |= e.trayReloaded;
    done |= e.extentsWritten;
    EXPECT_FALSE(e.usedSpace);
  }
  ASSERT_EQ(percents.size(), 6u);
  EXPECT_DOUBLE_EQ(percents.front(), 0) << "counted from the first percentage";
  EXPECT_NEAR(percents.back(), (99.56 - 2.42) * 100 / (100 - 2.42), 1e-9);
  EXPECT_TRUE(leadOut);
  EXPECT_TRUE(reloaded);
  EXPECT_TRUE(done);
  // Extents are 2 KB each, so 104804 of them are 209608 KB.
  EXPECT_EQ(medium.writtenKBytes, 2 * 104804);
  // No line reported used space, so the free block count must be left as it was.
  EXPECT_EQ(medium.blocksCurrent, 2295104);
}

// When adding to a disc, the parser also learns where the next session begins and lowers the
// medium's free blocks to match: 2295104 - 104960 = 2190144. Percentages are again counted from
// the first one seen.
TEST(GrowisofsParser, AppendedSessionStartsAtZero) {
  MediumInfo medium;
  medium.blocksTotal = medium.blocksCurrent = 2295104;
  GrowisofsParser parser;
  std::vector<double> percents;
  // -1 cannot be a real address, so it shows when no line reported used space.
  long long used = -1;
  for (const std::string& line : capture::lines("growisofs-append.txt")) {
    auto e = parser.parse(line.c_str(), medium, "/dev/sr1");
    if (e.hasPercent) percents.push_back(e.percent);
    if (e.usedSpace) used = e.nextWritable;
  }
  EXPECT_EQ(used, 104960);
  EXPECT_EQ(medium.blocksCurrent, 2295104 - 104960);
  ASSERT_EQ(percents.size(), 4u);
  EXPECT_DOUBLE_EQ(percents[0], 0);
  EXPECT_DOUBLE_EQ(percents[1], 25);
  EXPECT_DOUBLE_EQ(percents[3], 75);
}

// Writing a finished image yields byte counts instead of percentages; they must come out through
// the same percent event.
TEST(GrowisofsParser, ImageByteCounts) {
  MediumInfo medium;
  GrowisofsParser parser;
  std::vector<double> percents;
  for (const std::string& line : capture::lines("growisofs-image.txt")) {
    auto e = parser.parse(line.c_str(), medium, "/dev/sr1");
    if (e.hasPercent) percents.push_back(e.percent);
  }
  std::vector<double> expected = {0, 4, 50, 100};  // whole kilobytes, integer percent
  EXPECT_EQ(percents, expected);
}

// Lines starting with ":-(" or ":-[" are failures, while ":-!" is only a notice that growisofs is
// retrying. The text is kept as printed apart from trimmed blanks, except that the open64 message
// is reworded around the device path given to parse.
TEST(GrowisofsParser, FailureLines) {
  struct Case {
    const char* line;
    const char* failure;  // "": no failure
  } cases[] = {
      {":-( unable to open64(\"/dev/sr1\",O_RDONLY): No such file or directory",
       "unable to open /lab/dev/sr1: No such file or directory"},
      {":-( /dev/sr1: media is not recognized as recordable DVD: 9, aborting...",
       ":-( /dev/sr1: media is not recognized as recordable DVD: 9, aborting..."},
      {":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]: WRITE@LBA=1c0a0h failed: Input/output error",
       ":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]: WRITE@LBA=1c0a0h failed: Input/output error"},
      {":-[ LBA=0h failed", ":-[ LBA=0h failed"},
      {":-( /dev/sr1: previous session is not closed, you most likely want to use -Z option",
       ":-( /dev/sr1: previous session is not closed, you most likely want to use -Z option"},
      {"  :-[ WRITE@LBA=19c70h failed with SK=0h/ASC=00h/ACQ=03h]: Input/output error  ",
       ":-[ WRITE@LBA=19c70h failed with SK=0h/ASC=00h/ACQ=03h]: Input/output error"},
      {":-( write failed: Input/output error", ":-( write failed: Input/output error"},
      {":-! the LUN is still in process of becoming ready, retrying in 5 secs...", ""},
      {"/dev/sr1: \"Current Write Speed\" is 4.1x1352KBps.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium;
    GrowisofsParser parser;
    // The path differs from the /dev/sr1 in the lines, which shows that the reworded message takes
    // its name from this argument.
    GrowisofsParser::Event e = parser.parse(c.line, medium, "/lab/dev/sr1");
    EXPECT_EQ(parser.failure(), c.failure);
    EXPECT_EQ(e.failed, *c.failure != '\0');
    // The first failure is the one the user reads.
    parser.parse(":-( write failed: Input/output error", medium, "/lab/dev/sr1");
    // Rows without a failure are left out, since for them the extra line is itself the first
    // failure.
    if (*c.failure) {
      EXPECT_EQ(parser.failure(), c.failure);
    }
  }
}

// The percentage is computed from the byte counts and cut to a whole number, ignoring the one the
// tool prints: 235012096 * 100 / 4700372992 is 4.9998, so 4 although the line says 5.0%. A total
// of 0 is rejected, which avoids dividing by it. A version number such as 7.1 must not pass for
// format progress.
TEST(ByteAndFormatProgress, Table) {
  struct Case {
    const char* line;
    bool bytes;
    bool format;
    double percent;
  } cases[] = {
      {"  235012096/4700372992 ( 5.0%) @3.9x, remaining 10:27", true, false, 4},
      {"  1000/0 ( 0.0%)", false, false, 0},
      {"  512/1000", true, false, 51},
      {"* formatting 12.5%", false, true, 12.5},
      {"* BD/DVD\xC2\xB1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.", false, false, 0},
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    double p = 0;
    EXPECT_EQ(parseByteProgress(c.line, p), c.bytes);
    double q = 0;
    EXPECT_EQ(parseFormatProgress(c.line, q), c.format);
    if (c.bytes) {
      EXPECT_DOUBLE_EQ(p, c.percent);
    }
    if (c.format) {
      EXPECT_DOUBLE_EQ(q, c.percent);
    }
  }
}

TEST(MediainfoParser, MediumTypeAndBlank) {
  struct Case {
    const char* file;
    const char* type;
    int blank;
  } cases[] = {
      {"mediainfo-dvd+rw.txt", "DVD+RW", 0},
      {"mediainfo-dvd-r-blank.txt", "DVD-R", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MediumInfo medium;
    MediainfoParser parser;
    for (const std::string& line : capture::lines(c.file)) parser.parse(line.c_str(), medium);
    EXPECT_EQ(medium.mediumType, c.type);
    EXPECT_EQ(medium.blank, c.blank);
    EXPECT_EQ(parser.outcome(0), MediainfoParser::kMedium);
  }
  // The type is a short name: layer words become DL, and additions such as "Sequential" or
  // "SRM+POW" are dropped. An unknown profile keeps its code in the text. Because a second line
  // follows in each row, even an unreadable first line must settle the type.
  struct Line {
    const char* line;
    const char* type;
  } lines[] = {
      {" Mounted Media:         1Bh, DVD+R", "DVD+R"},
      {" Mounted Media:         13h, DVD-RW Restricted Overwrite", "DVD-RW"},
      {" Mounted Media:         14h, DVD-RW Sequential", "DVD-RW"},
      // Every profile is known by its own name, never taken for another.
      {" Mounted Media:         2Bh, DVD+R Double Layer", "DVD+R DL"},
      {" Mounted Media:         15h, DVD-R Dual Layer Sequential", "DVD-R DL"},
      {" Mounted Media:         12h, DVD-RAM", "DVD-RAM"},
      {" Mounted Media:         43h, BD-RE", "BD-RE"},
      {" Mounted Media:         41h, BD-R SRM+POW", "BD-R"},
      {" Mounted Media:         10h, DVD-ROM", "DVD-ROM"},
      {" Mounted Media:         58h, unknown", "unknown medium (profile 58h)"},
      {" Mounted Media:         what?", "unknown medium"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    MediumInfo medium;
    MediainfoParser parser;
    parser.parse(l.line, medium);
    parser.parse(" Mounted Media:         1Ah, DVD+RW", medium);  // only the first one counts
    EXPECT_EQ(medium.mediumType, l.type);
  }
}

// The share is the megabytes checked over the megabytes in use, where used blocks are current
// minus remaining. For 336225 - 36225 = 300000 blocks of 2048 bytes, about 585.9 MB, 293 MB give
// 50. Results are capped at 100.
TEST(Estimates, VerifyPercent) {
  struct Case {
    long long current, remaining;
    int sector;
    int mb;
    int percent;
  } cases[] = {
      {0, 0, 2048, 100, 100},                                // no block counts: 100 MB assumed
      {0, 0, 2048, 50, 50},     {51200, 0, 2048, 100, 100},  // 51200 blocks of 2 KB are 100 MB
      {51200, 0, 2048, 25, 25}, {336225, 36225, 2048, 293, 50},
      {100, 200, 2048, 10, 10},  // remaining above current: the default
      {0, 0, 2048, 250, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb);
    MediumInfo medium;
    medium.blocksCurrent = c.current;
    medium.blocksRemaining = c.remaining;
    medium.sectorSize = c.sector;
    EXPECT_EQ(verifyPercent(c.mb, medium), c.percent);
  }
}

TEST(Estimates, FixationAndBlanking) {
  // Fixation: 100/estimate per silent second, capped at 100; no estimate
  // means 240 seconds.
  EXPECT_EQ(fixationPercent(1, 25), 4);
  EXPECT_EQ(fixationPercent(20, 25), 80);
  EXPECT_EQ(fixationPercent(30, 25), 100);
  EXPECT_EQ(fixationPercent(120, 0), 50);
  EXPECT_EQ(fixationPercent(600, 25), 100);

  // The estimate uses whole-number division: for "fast" at speed 4 it is (60 + 9) * 12 / 10 = 82
  // seconds, so 81 seconds give 98.8 and 82 are held at 99. With a block count, 336225 / 75 / 10 =
  // 448, and (448 + 9) * 12 / 10 = 548 seconds. Without one, "all" takes 5760 seconds at speed 4
  // and speed 1 alike.
  struct Case {
    const char* mode;
    long long elapsed;
    int speed;
    long long blocks;
    double percent;
  } cases[] = {
      {"fast", 30, 4, 0, 30.0 * 100 / ((240 / 4 + 9) * 12 / 10)},  // about 36.6
      {"fast", 81, 4, 0, 81.0 * 100 / 82},
      {"fast", 82, 4, 0, 99},
      {"fast", 100000, 4, 0, 99},  // never 100 before cdrecord ends
      {"all", 576, 4, 0, 10},      // 4800 * 12 / 10 = 5760 seconds
      {"all", 576, 1, 0, 10},
      {"all", 60, 10, 336225, 60.0 * 100 / ((336225 / 75 / 10 + 9) * 12 / 10)},
      {"session", 60, 0, 0, 60.0 * 100 / 5760},  // speed 0 counts as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.elapsed));
    EXPECT_DOUBLE_EQ(blankingPercent(c.mode, c.elapsed, c.speed, c.blocks), c.percent);
  }
}

// A total of 0 counts as finished, which avoids a division by zero, and results stay within 0 to
// 100. Unlike the blanking estimate, this one may reach 100.
TEST(Estimates, ProgressPercent) {
  EXPECT_EQ(progressPercent(10, 0), 100);
  EXPECT_EQ(progressPercent(150, 300), 50);
  EXPECT_EQ(progressPercent(301, 300), 100);
  EXPECT_EQ(progressPercent(-1, 300), 0);
}

// Both runs print one progress line per megabyte, so the number of such lines equals the last
// megabyte count. In the failed run that stays at 11 of 43.
TEST(CdrdaoParser, Copy) {
  struct Case {
    const char* file;
    int written;
    int total;
    const char* error;  // the first one: what went wrong, not what cdrdao gave up
  } cases[] = {
      {"cdrdao-copy.txt", 43, 43, ""},
      {"cdrdao-copy-failed.txt", 11, 43, "Write data failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MediumInfo medium;
    // The parser keeps this pointer and fills in track1IsData while parsing, so the medium must
    // outlive it.
    CdrdaoParser parser(&medium);
    int progress = 0;
    int lowBuffer = 100;
    for (const std::string& line : capture::lines(c.file)) {
      parser.parse(line.c_str());
      // lineKind belongs to the line just parsed, whereas mbWritten, mbTotal and error carry over;
      // counting without this test would include lines that report no progress.
      if (parser.lineKind == CdrdaoParser::kProgress) {
        ++progress;
        lowBuffer = std::min(lowBuffer, parser.buffer);
      }
    }
    EXPECT_EQ(medium.track1IsData, 1);
    EXPECT_EQ(progress, c.written);
    EXPECT_EQ(parser.mbWritten, c.written);
    EXPECT_EQ(parser.mbTotal, c.total);
    EXPECT_EQ(parser.error, c.error);
    EXPECT_EQ(lowBuffer, 100) << "the first buffer figure is cdrdao's own";
  }
}

// Of two buffer figures the first counts (97, not 99), and a line without one reads as 100, so it
// cannot look like a drained buffer. A cut-off "Wrote 12" changes no counts. Only track 1 decides
// track1IsData: a data track 2 leaves it at 0.
TEST(CdrdaoParser, Lines) {
  struct Case {
    const char* line;
    int kind;
    int written, total, buffer;
    int data;
  } cases[] = {
      {"Wrote 12 of 300 MB (Buffers  97%  99%).", CdrdaoParser::kProgress, 12, 300, 97, 0},
      {"Wrote 12 of 300 MB (Buffer 88%).", CdrdaoParser::kProgress, 12, 300, 88, 0},
      {"Wrote 12 of 300 MB.", CdrdaoParser::kProgress, 12, 300, 100, 0},
      {"Wrote 12", CdrdaoParser::kOtherLine, 0, 0, 100, 0},
      {" 1      DATA    4      00:00:00(     0)     05:00:00( 22500)", CdrdaoParser::kOtherLine, 0, 0, 100, 1},
      {" 2      DATA    4      05:00:00( 22500)     01:00:00(  4500)", CdrdaoParser::kOtherLine, 0, 0, 100, 0},
      {" 1      AUDIO   0      00:00:00(     0)     03:58:00( 17850)", CdrdaoParser::kOtherLine, 0, 0, 100, 0},
      {"", CdrdaoParser::kOtherLine, 0, 0, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium;
    CdrdaoParser parser(&medium);
    parser.parse(c.line);
    EXPECT_EQ(parser.lineKind, c.kind);
    EXPECT_EQ(parser.mbWritten, c.written);
    EXPECT_EQ(parser.mbTotal, c.total);
    EXPECT_EQ(parser.buffer, c.buffer);
    EXPECT_EQ(medium.track1IsData, c.data);
  }
}
