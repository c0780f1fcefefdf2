// cdrecord as the daemon drives it: a Process that addresses one writer
// ("dev=<device>" is always the first argument) and parses every output
// line it hands over, so that the running step can ask what happened:
// block counts, progress, the SCSI sense data of failing commands, the
// tray and medium state reported by a "-inq -V" trace.
//
// The parsing itself lives in CdrecordParser, which takes one line at a
// time and only updates plain state; Cdrecord feeds it from readLine.
// Both are used by one thread (the one holding the writer).
#pragma once

#include <array>
#include <ctime>
#include <string>

#include "core/Exception.h"
#include "core/Process.h"
#include "core/String.h"
#include "recording/MediumReport.h"

struct MediumInfo;

// What cdrecord last reported for one SCSI command (one entry per opcode).
struct SenseEntry {
  int key = -1;
  int code = 0;
  int qualifier = 0;
  std::string text;     // the text in parentheses of "Sense Code", at most 45 characters
  int completions = 0;  // finished without sense data
};

class CdrecordParser {
 public:
  // What the last line was (the writing step reacts to these).
  enum LineKind { kOtherLine = 0, kBlockCounts = 1, kProgress = 2 };
  // A line after which cdrecord must be stopped (SIGTERM and wait) and the
  // run fail with the text: "may not fit", or "restartWithoutMulti" when a
  // multi-session write leaves no room for a further session.
  enum class Stop { kNone, kMayNotFit, kRestartWithoutMulti };

  // medium: the writer's medium info to fill, or null (a query that only
  // needs the sense data). now: the start time.
  explicit CdrecordParser(MediumInfo* medium = nullptr, time_t now = std::time(nullptr));

  // Parses one line (without its terminator). Throws Exception for the
  // lines that end a run at once: "can't read first writable address",
  // "Hardware error. Try again!",
  // "Trying to use high speed medium on low speed writer.".
  Stop parse(const char* line, time_t now = std::time(nullptr));

  // The sense text of the first failing command (unless it says nothing,
  // "no additional sense information"); else cdrecord's own line that
  // explains the failure ("Cannot open SCSI driver! (Permission denied)",
  // "OPC failed.", ...); else "may not fit" when that was reported; else
  // empty.
  String errorText() const;
  // The sense text of the last failing command (empty when none failed).
  String lastFailingText() const;
  // MB written so far (finished tracks and the current one) and MB in all.
  int mbWritten() const { return mbDone + mbCurrent; }
  int mbTotalOfAll() const { return mbTotal; }
  // TEST UNIT READY (opcode 0) as a "-inq -V" trace reported it.
  bool testUnitReadyCompleted() const { return sense[0].completions > 0; }
  bool testUnitReadyBecomingReady() const { return sense[0].code == 0x04 && sense[0].qualifier == 0x01; }
  bool testUnitReadyMediumNotPresent() const { return sense[0].code == 0x3A; }
  bool trayClosed() const { return tray == 0; }
  bool noMediumAndTrayOpen() const { return noMedium && tray == 1; }

  // The lead-in/lead-out a session costs in blocks: a first session (blocks
  // current equal to blocks total) needs more.
  static long long leadBlocks(long long blocksTotal, long long blocksCurrent) {
    return blocksCurrent == blocksTotal ? 11250 : 6750;
  }

  // --- plain state, read by the steps ---------------------------------------
  std::array<SenseEntry, 256> sense{};
  int firstFailingOpcode = -1;
  int currentOpcode = -1;
  int lastFailingOpcode = -1;
  int senseKey = 0;
  int senseCode = 0;
  int senseQualifier = 0;
  bool cannotReadTOC = false;
  bool cannotReadSessionOffset = false;
  bool fixating = false;
  // A line after "Fixating..." said the disc was not closed ("Cannot close
  // track.", "Cannot fixate disk."); the "Fixating time:" that follows is
  // no success.
  bool fixationFailed = false;
  // A progress line came: something was written. A write that exits 0
  // without one has not written anything.
  bool wrote = false;
  // cdrecord's first line that explains a failure (see errorText).
  CdrecordFailure toolMessage;
  bool mayNotFit = false;
  bool noMedium = false;
  int tray = -1;  // 0 closed, 1 open, -1 unknown
  LineKind lineKind = kOtherLine;
  MediumInfo* medium;
  int fifo = 0;
  int mbDone = 0;
  int mbCurrent = 0;
  int mbTotal = 0;
  time_t startTime;
  time_t expectedEnd;
  time_t firstStartTime;
  bool overburnAllowed = false;
  int fixationEstimate = 150;  // seconds

 private:
  // The parts of parse, each for one kind of line: a take... function
  // returns whether the line was its kind.
  void failOnFatalLine(const char* line);
  bool takeDiscLine(const char* line);
  bool takeScsiTrace(const char* line);
  void takeSenseCode(const char* line, int code, int qualifier);
  bool takeProgress(const char* line, time_t now);
  void startWriting(const char* line, int speedFound, time_t now);
  Stop takeWriteCondition(const char* line);
};

// cdrecord stopped by the daemon after a line that forbids going on; the
// message is "may not fit" or "restartWithoutMulti".
class CdrecordStopped : public Exception {
 public:
  explicit CdrecordStopped(CdrecordParser::Stop why)
      : Exception(why == CdrecordParser::Stop::kMayNotFit ? "may not fit" : "restartWithoutMulti"), why(why) {}
  CdrecordParser::Stop why;
};

// A cdrecord run that failed, with the text that explains it (see
// steps::throwCdrecordError); dvdPlusRw: its sense data took the medium
// for a DVD+RW, which cdrecord does not write.
class CdrecordFailed : public Exception {
 public:
  CdrecordFailed(String text, bool dvdPlusRw) : Exception(std::move(text)), dvdPlusRw(dvdPlusRw) {}
  bool dvdPlusRw;
};

class Cdrecord : public Process {
 public:
  // cdrecord (tool-path lookup, simulation variant included) with
  // "dev=<device of writerIndex>" as first argument. medium may be null.
  Cdrecord(int writerIndex, MediumInfo* medium);

  // The next line, parsed. A line that must stop cdrecord SIGTERMs it, waits
  // for it and throws CdrecordStopped; the parser's own failures are passed
  // on (the destructor kills cdrecord then).
  const char* readLine(int timeoutSeconds = 0) override;

  CdrecordParser& parser() { return parser_; }
  const CdrecordParser& parser() const { return parser_; }

  String errorText() const { return parser_.errorText(); }
  String lastFailingText() const { return parser_.lastFailingText(); }
  bool testUnitReadyCompleted() const { return parser_.testUnitReadyCompleted(); }
  bool testUnitReadyBecomingReady() const { return parser_.testUnitReadyBecomingReady(); }
  bool testUnitReadyMediumNotPresent() const { return parser_.testUnitReadyMediumNotPresent(); }
  bool trayClosed() const { return parser_.trayClosed(); }
  bool noMediumAndTrayOpen() const { return parser_.noMediumAndTrayOpen(); }

 private:
  CdrecordParser parser_;
};
