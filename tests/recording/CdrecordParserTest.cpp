/*
 * Feeds captured and invented cdrecord lines to CdrecordParser, one at a time, and checks what it
 * gathers. Disc figures go to the MediumInfo handed to the constructor, which may be null; command
 * errors, progress and time estimates stay in the parser. State builds up from line to line, while
 * lineKind describes the latest line only. parse() returns whether cdrecord should be stopped, and
 * throws for lines that make going on pointless.
 */
#include <gtest/gtest.h>

#include "Captures.h"
#include "core/Exception.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"

namespace {

// Passed in as the current time, so estimated end times can be compared exactly, without reading a
// clock.
constexpr time_t kNow = 1700000000;

// Counts taken while a capture is replayed, for things the parser itself does not keep after the
// next line.
struct Replay {
  int blockLines = 0;
  int progressLines = 0;
  int lastChanceLines = 0;
  CdrecordParser::Stop firstStop = CdrecordParser::Stop::kNone;
};

// Parses a whole capture and goes on even after a stop was asked for, so the caller can check the
// parser's final state. lineKind has to be read right after each parse(), since the next line
// overwrites it.
Replay replay(CdrecordParser& parser, const std::string& file) {
  Replay r;
  for (const std::string& line : capture::lines(file)) {
    CdrecordParser::Stop stop = parser.parse(line.c_str(), kNow);
    if (parser.lineKind == CdrecordParser::kBlockCounts) ++r.blockLines;
    if (parser.lineKind == CdrecordParser::kProgress) ++r.progressLines;
    if (line.find("Last chance to quit") != std::string::npos) ++r.lastChanceLines;
    // Keeps the first request to stop; later ones do not replace it.
    if (stop != CdrecordParser::Stop::kNone && r.firstStop == CdrecordParser::Stop::kNone) r.firstStop = stop;
  }
  return r;
}

}  // namespace

// A complete multi-session write: disc figures, progress and estimates must all come out of one
// capture, with no error and no request to stop.
TEST(CdrecordParser, DataWriteOnTheFly) {
  MediumInfo medium;
  CdrecordParser parser(&medium, kNow);
  Replay r = replay(parser, "cdrecord-write-data.txt");

  EXPECT_EQ(r.blockLines, 1);
  EXPECT_EQ(r.progressLines, 14);    // "0 of 300" and 13 carriage-return updates
  EXPECT_EQ(r.lastChanceLines, 10);  // the countdown is rewritten with backspaces
  EXPECT_EQ(r.firstStop, CdrecordParser::Stop::kNone);
  EXPECT_EQ(medium.blocksTotal, 359846);
  EXPECT_EQ(medium.blocksCurrent, 359846);
  EXPECT_EQ(medium.blocksRemaining, 206182);
  EXPECT_EQ(medium.sectorSize, 2048);
  EXPECT_EQ(medium.erasable, 0);
  EXPECT_EQ(medium.manufacturerIndex, 3);
  EXPECT_EQ(medium.writeSpeed, 16);
  EXPECT_EQ(medium.singleSession, 0);
  EXPECT_EQ(parser.mbTotalOfAll(), 300);
  EXPECT_EQ(parser.mbWritten(), 300);
  EXPECT_TRUE(parser.fixating);
  EXPECT_EQ(parser.errorText(), "");
  // First session: 11250 blocks of lead-in and lead-out at 16x.
  EXPECT_EQ(parser.expectedEnd, kNow + 9 + (359846 - 206182 + 11250) / 75 / 16);
  // Every division drops its remainder. The write takes 164914 / 75 / 16 = 137 seconds plus 9. The
  // fixation takes 150 / 16 = 9, and 9 * 140 / 100 = 12 seconds.
  EXPECT_EQ(parser.fixationEstimate, 11250 / 75 / 16 * 140 / 100);
}

TEST(CdrecordParser, FailingWriteNamesTheFirstFailingCommand) {
  MediumInfo medium;
  CdrecordParser parser(&medium, kNow);
  replay(parser, "cdrecord-write-error.txt");

  // 0x2A is the SCSI command WRITE(10) and 0x5B is CLOSE TRACK/SESSION. The closing fails only
  // after the write did, so errorText() must name the first failure, while lastFailingText() names
  // the later one.
  EXPECT_EQ(parser.firstFailingOpcode, 0x2A);
  EXPECT_EQ(parser.lastFailingOpcode, 0x5B);
  EXPECT_EQ(parser.errorText(), "write error");
  EXPECT_EQ(parser.lastFailingText(), "command sequence error");
  // sense is indexed by opcode, so the error of the write survives the later one of the close
  // command.
  EXPECT_EQ(parser.sense[0x2A].key, 3);
  EXPECT_EQ(parser.sense[0x2A].code, 0x0C);
  EXPECT_EQ(parser.sense[0x2A].completions, 0);
  EXPECT_EQ(medium.erasable, 1);
  EXPECT_EQ(medium.singleSession, 1);
  EXPECT_EQ(parser.mbWritten(), 57);
  EXPECT_EQ(parser.fifo, 100);  // reset by every line
  // The disc is erasable, so the factor is 220 and not 140: 150 / 10 = 15, and 15 * 220 / 100 = 33
  // seconds.
  EXPECT_EQ(parser.fixationEstimate, 11250 / 75 / 10 * 220 / 100);
}

TEST(CdrecordParser, MayNotFitStopsAtLastChanceUnlessOverburning) {
  for (bool overburn : {false, true}) {
    SCOPED_TRACE(overburn ? "overburn" : "plain");
    MediumInfo medium;
    CdrecordParser parser(&medium, kNow);
    // Has to be set before the lines are parsed: with overburning allowed the warning is not even
    // recorded in mayNotFit.
    parser.overburnAllowed = overburn;
    Replay r = replay(parser, "cdrecord-may-not-fit.txt");
    EXPECT_EQ(parser.mayNotFit, !overburn);
    EXPECT_EQ(r.firstStop, overburn ? CdrecordParser::Stop::kNone : CdrecordParser::Stop::kMayNotFit);
    EXPECT_EQ(parser.errorText(), overburn ? "" : "may not fit");
  }
}

TEST(CdrecordParser, AudioTracksAddUp) {
  MediumInfo medium;
  CdrecordParser parser(&medium, kNow);
  std::vector<int> written;
  // Has its own loop because mbWritten() is needed after each progress line, and replay() only
  // counts them.
  for (const std::string& line : capture::lines("cdrecord-write-audio.txt")) {
    parser.parse(line.c_str(), kNow);
    if (parser.lineKind == CdrecordParser::kProgress) written.push_back(parser.mbWritten());
  }
  EXPECT_EQ(parser.mbTotalOfAll(), 75);
  // The value 40 comes twice: the first track ends there, and the second starts at 0, which adds
  // nothing. Its 35 MB then lead to 75.
  std::vector<int> expected = {0, 10, 20, 30, 40, 40, 50, 55, 60, 65, 70, 75};
  EXPECT_EQ(written, expected);
  EXPECT_EQ(medium.writeSpeed, 4);
  EXPECT_EQ(medium.singleSession, 1);
}

// Reads the drive's state from the trace of an inquiry. A missing medium is reported for an open
// and a closed tray alike, so the tray flags have to tell the two apart. A drive becoming ready is
// neither completed nor without a medium.
TEST(CdrecordParser, TestUnitReadyTraces) {
  struct Case {
    const char* file;
    bool completed;
    bool becomingReady;
    bool notPresent;
    bool trayClosed;
    bool emptyAndOpen;
  } cases[] = {
      {"cdrecord-inq-ready.txt", true, false, false, false, false},
      {"cdrecord-inq-closed-empty.txt", false, false, true, true, false},
      {"cdrecord-inq-open-empty.txt", false, false, true, false, true},
      {"cdrecord-inq-becoming-ready.txt", false, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CdrecordParser parser(nullptr, kNow);
    replay(parser, c.file);
    EXPECT_EQ(parser.testUnitReadyCompleted(), c.completed);
    EXPECT_EQ(parser.testUnitReadyBecomingReady(), c.becomingReady);
    EXPECT_EQ(parser.testUnitReadyMediumNotPresent(), c.notPresent);
    EXPECT_EQ(parser.trayClosed(), c.trayClosed);
    EXPECT_EQ(parser.noMediumAndTrayOpen(), c.emptyAndOpen);
    // The inquiry itself (opcode 0x12) always finishes cleanly.
    EXPECT_EQ(parser.sense[0x12].completions, 1);
  }
}

// Another session needs 11250 free blocks: 11249 cause a restart, 11250 do not, and 0 counts as no
// room, not as unknown. A single session is never restarted for this, nor is a run without a
// medium, which has no block count to go by.
TEST(CdrecordParser, LastChanceRestartsAMultiSessionWithoutRoom) {
  struct Case {
    const char* starting;
    long long remaining;
    bool withMedium;
    CdrecordParser::Stop stop;
  } cases[] = {
      {"multi", 11249, true, CdrecordParser::Stop::kRestartWithoutMulti},
      {"multi", 11250, true, CdrecordParser::Stop::kNone},
      {"multi", 0, true, CdrecordParser::Stop::kRestartWithoutMulti},
      {"single", 100, true, CdrecordParser::Stop::kNone},
      {"multi", 100, false, CdrecordParser::Stop::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.starting) + " " + std::to_string(c.remaining));
    MediumInfo medium;
    CdrecordParser parser(c.withMedium ? &medium : nullptr, kNow);
    std::string blocks = "Blocks total: 336225 Blocks current: 336225 Blocks remaining: " + std::to_string(c.remaining);
    std::string starting = std::string("Starting to write CD/DVD at speed  8.0 in real TAO mode for ") + c.starting +
                           " session.";
    EXPECT_EQ(parser.parse(blocks.c_str(), kNow), CdrecordParser::Stop::kNone);
    EXPECT_EQ(parser.parse(starting.c_str(), kNow), CdrecordParser::Stop::kNone);
    // Only this third line may ask for the stop. The two before it supply the remaining blocks and
    // the session mode and must return kNone.
    EXPECT_EQ(parser.parse("Last chance to quit, starting real write in    9 seconds.", kNow), c.stop);
  }
}

TEST(CdrecordParser, WriteTimeAndFixationEstimates) {
  struct Case {
    // Where current equals total the disc is blank and the lead is 11250 blocks, otherwise 6750.
    // The blocks to write are current less remaining: 336225 - 36225 = 300000.
    long long total, current, remaining;
    int speed;
    bool erasable;
    long long seconds;
    // At 8x, 150 / 8 = 18; times 140 / 100 gives 25 for a CD-R, times 220 / 100 gives 39 for an
    // erasable disc.
    int fixation;
  } cases[] = {
      // 300000 blocks on a blank 74-minute disc at 8x.
      {336225, 336225, 36225, 8, false, 9 + (300000 + 11250) / 75 / 8, 25},
      {336225, 336225, 36225, 8, true, 9 + (300000 + 11250) / 75 / 8, 39},
      // A second session: the smaller lead.
      {336225, 200000, 100000, 8, false, 9 + (100000 + 6750) / 75 / 8, 6750 / 75 / 8 * 140 / 100},
      // "speed 0" is taken as 1.
      {336225, 336225, 336125, 0, false, 9 + (100 + 11250) / 75, 11250 / 75 * 140 / 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    MediumInfo medium;
    medium.erasable = c.erasable;
    // Created 100 seconds early, so the check of startTime shows that it is taken from a parsed
    // line and not from the constructor.
    CdrecordParser parser(&medium, kNow - 100);
    std::string blocks = "Blocks total: " + std::to_string(c.total) + " Blocks current: " + std::to_string(c.current) +
                         " Blocks remaining: " + std::to_string(c.remaining);
    parser.parse(blocks.c_str(), kNow);
    std::string starting = "Starting to write CD/DVD at speed " + std::to_string(c.speed) +
                           ".0 in real TAO mode for single session.";
    parser.parse(starting.c_str(), kNow);
    EXPECT_EQ(parser.startTime, kNow);
    EXPECT_EQ(parser.expectedEnd, kNow + c.seconds);
    EXPECT_EQ(parser.fixationEstimate, c.fixation);
    EXPECT_EQ(medium.writeSpeed, c.speed == 0 ? 1 : c.speed);
  }
}

// These lines throw instead of returning a Stop. The text is for the user, so the program name in
// front of it is dropped.
TEST(CdrecordParser, LinesThatEndARun) {
  struct Case {
    const char* line;
    const char* thrown;
  } cases[] = {
      {"wodim: Cannot read first writable address", "can't read first writable address"},
      {"Re-load disk and hit <CR>", "Hardware error. Try again!"},
      {"wodim: Trying to use high speed medium on low speed writer.",
       "Trying to use high speed medium on low speed writer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CdrecordParser parser(nullptr, kNow);
    try {
      parser.parse(c.line, kNow);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, c.thrown);
    }
  }
}

TEST(CdrecordParser, FlagsAndOddLines) {
  MediumInfo medium;
  CdrecordParser parser(&medium, kNow);
  parser.parse("wodim: Cannot read TOC header", kNow);
  EXPECT_TRUE(parser.cannotReadTOC);
  EXPECT_FALSE(parser.cannotReadSessionOffset);
  parser.parse("wodim: Cannot read session offset", kNow);
  EXPECT_TRUE(parser.cannotReadSessionOffset);

  // The tray state starts as unknown and is set by the first mode sense line; the second, with
  // another last byte, must not change it.
  parser.parse("Mode Sense Data 00 00 02", kNow);
  EXPECT_EQ(parser.tray, 0);
  parser.parse("Mode Sense Data 00 00 03", kNow);
  EXPECT_EQ(parser.tray, 0) << "only an unknown tray is taken";

  // An opcode is one byte, so 1FF is refused and no command is current. The sense code that
  // follows then has no command to belong to.
  parser.parse("CDB:  1FF 00", kNow);
  EXPECT_EQ(parser.currentOpcode, -1);
  parser.parse("Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0", kNow);
  EXPECT_EQ(parser.firstFailingOpcode, -1) << "no command to charge it to";

  // A sense text without its closing parenthesis, and one that is too long.
  parser.parse("CDB:  2A 00", kNow);
  parser.parse("Sense Key: 0x3 Medium Error, Segment 0", kNow);
  parser.parse(("Sense Code: 0x0C Qual 0x00 (" + std::string(80, 'x')).c_str(), kNow);
  // The text ends at 45 characters even though no closing parenthesis was found.
  EXPECT_EQ(parser.errorText(), std::string(45, 'x'));

  // What must not crash or count: empty, overlong, NUL-cut and absurd lines.
  std::string overlong(5000, '9');
  // parse() takes a C string, so the third line ends at the NUL, after "Track 01: ". The others
  // try an empty line, 5000 digits, a track number too large for an integer and a count that is no
  // number.
  const char* odd[] = {
      "",  overlong.c_str(), "Track 01: \0 of 300 MB written", "Track 99999999999999999999: 1 of", "Blocks total: x",
      "\r"};
  for (const char* line : odd) {
    SCOPED_TRACE(std::string(line).substr(0, 40));
    EXPECT_EQ(parser.parse(line, kNow), CdrecordParser::Stop::kNone);
    EXPECT_EQ(parser.lineKind, CdrecordParser::kOtherLine);
  }
  // The line "Blocks total: x" must leave the medium untouched.
  EXPECT_EQ(medium.blocksTotal, 0);
}
