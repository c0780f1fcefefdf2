/*
 * Turns the output of a running cdrecord, one line at a time, into state that the writing steps
 * can query. readLine hands each line to parse, which offers it in turn to the matchers for disc
 * facts, SCSI trace and progress, and last to the check for conditions that must end the run. Much
 * of the meaning depends on earlier lines: a sense code belongs to the command traced before it,
 * the time estimates use block counts already stored, and a stop may rest on a warning seen
 * before.
 */
#include "recording/Cdrecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/MediumReport.h"

namespace {

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

bool beginsWith(const char* line, const char* text) { return std::strncmp(line, text, std::strlen(text)) == 0; }

// No disc has more blocks; beyond this the steps' sums and products of
// block counts would overflow. The remaining blocks are negative when the
// data is larger than the disc.
bool isBlockCount(long long n) { return n >= 0 && n <= (1LL << 32); }
bool isRemainingCount(long long n) { return n >= -(1LL << 32) && n <= (1LL << 32); }

const char* const kFixationFailures[] = {"Cannot close track", "Cannot fixate disk", "Cannot close session"};

// Megabyte figures, summed over any number of lines, stay far from the
// int limit (mbWritten adds two of them).
int megabytes(long long mb) { return static_cast<int>(std::clamp(mb, 0LL, 1LL << 24)); }

}  // namespace

// All three times begin equal, so until writing starts the expected end is simply the start time.
CdrecordParser::CdrecordParser(MediumInfo* medium, time_t now)
    : medium(medium), startTime(now), expectedEnd(now), firstStartTime(now) {}

CdrecordParser::Stop CdrecordParser::parse(const char* line, time_t now) {
  if (!line) return Stop::kNone;
  // Comes before the fatal check, so the line has reached toolMessage even when parse throws.
  toolMessage.parse(line);
  // Tested before this line is matched, so the "Fixating..." line itself is not searched; only the
  // lines after it are.
  if (fixating)
    for (const char* failure : kFixationFailures)
      if (contains(line, failure)) fixationFailed = true;
  // These two describe the current line alone, so a line without progress resets them to
  // kOtherLine and 100.
  lineKind = kOtherLine;
  fifo = 100;
  failOnFatalLine(line);
  // Each line says one of these things; the kinds never share a line.
  if (takeDiscLine(line) || takeScsiTrace(line) || takeProgress(line, now)) return Stop::kNone;
  return takeWriteCondition(line);
}

void CdrecordParser::failOnFatalLine(const char* line) {
  if (contains(line, "Cannot read first writable address")) throw Exception("can't read first writable address");
  if (contains(line, "Re-load disk and hit <CR>")) throw Exception("Hardware error. Try again!");
  if (contains(line, "Trying to use high speed medium on low speed writer."))
    throw Exception("Trying to use high speed medium on low speed writer.");
}

bool CdrecordParser::takeDiscLine(const char* line) {
  long long total = 0;
  long long current = 0;
  long long remaining = 0;
  int a = 0;
  if (std::sscanf(line, " Blocks total: %lld Blocks current: %lld Blocks remaining: %lld", &total, &current,
                  &remaining) == 3) {
    // Counts out of range leave the medium's earlier figures in place, yet the line is still
    // reported as kBlockCounts.
    if (medium && isBlockCount(total) && isBlockCount(current) && isRemainingCount(remaining)) {
      medium->blocksTotal = total;
      medium->blocksCurrent = current;
      medium->blocksRemaining = remaining;
    }
    lineKind = kBlockCounts;
  } else if (contains(line, "Cannot read session offset") || contains(line, "Cannot read TOC header") ||
             contains(line, "Cannot read TOC/PMA")) {
    if (contains(line, "Cannot read session offset")) cannotReadSessionOffset = true;
    if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) cannotReadTOC = true;
  } else if (std::sscanf(line, " Current Secsize: %d", &a) == 1) {
    if (medium && a > 0 && a <= 65536) medium->sectorSize = a;
  } else if (contains(line, "Is erasable") || contains(line, "Is not erasable")) {
    if (medium) medium->erasable = contains(line, "Is erasable") ? 1 : 0;
  } else if (std::sscanf(line, " Manuf. index: %d", &a) == 1) {
    if (medium) medium->manufacturerIndex = a;
  } else {
    return false;
  }
  return true;
}

bool CdrecordParser::takeScsiTrace(const char* line) {
  unsigned ua = 0;
  unsigned ub = 0;
  unsigned uc = 0;
  if (std::sscanf(line, " CDB: %x", &ua) == 1) {
    // The value becomes an index into the 256 sense entries, so anything above 255 turns into -1
    // and the following sense lines are stored under no command.
    currentOpcode = ua > 255 ? -1 : static_cast<int>(ua);
    if (currentOpcode >= 0) {
      SenseEntry& e = sense[static_cast<size_t>(currentOpcode)];
      // Zero means issued with no sense data so far, while the initial key of -1 marks an opcode
      // never traced. The completions count is kept across repeats of a command.
      e.key = 0;
      e.code = 0;
      e.qualifier = 0;
      e.text.clear();
    }
  } else if (beginsWith(line, "cmd finished")) {
    if (currentOpcode >= 0) {
      SenseEntry& e = sense[static_cast<size_t>(currentOpcode)];
      // A command that received a sense code since its CDB line does not count as completed.
      if (e.key == 0 && e.code == 0 && e.qualifier == 0) ++e.completions;
    }
  } else if (std::sscanf(line, " Mode Sense Data %x %x %x", &ua, &ub, &uc) == 3) {
    // Only the low bit of the third byte matters: 71 hex gives 1 (open), 70 gives 0 (closed). A
    // zero byte says nothing, and a tray state already known is kept.
    if (tray == -1 && uc > 0) tray = static_cast<int>(uc & 1);
  } else if (std::sscanf(line, " Sense Code: %x Qual %x", &ua, &ub) == 2) {
    takeSenseCode(line, static_cast<int>(ua), static_cast<int>(ub));
  } else if (std::sscanf(line, " Sense Key: %x", &ua) == 1) {
    // Held here until a "Sense Code" line copies it into the entry of the current command.
    senseKey = static_cast<int>(ua);
  } else {
    return false;
  }
  return true;
}

void CdrecordParser::takeSenseCode(const char* line, int code, int qualifier) {
  senseCode = code;
  senseQualifier = qualifier;
  if (currentOpcode < 0) return;
  if (firstFailingOpcode < 0) firstFailingOpcode = currentOpcode;
  lastFailingOpcode = currentOpcode;
  SenseEntry& e = sense[static_cast<size_t>(currentOpcode)];
  e.key = senseKey;
  e.code = senseCode;
  e.qualifier = senseQualifier;
  e.text.clear();
  if (const char* open = std::strchr(line, '(')) {
    const char* close = std::strchr(open + 1, ')');
    // Without a closing parenthesis the rest of the line is taken; either way at most 45
    // characters are kept.
    size_t length = close ? static_cast<size_t>(close - open - 1) : std::strlen(open + 1);
    e.text.assign(open + 1, length < 45 ? length : 45);
  }
  // Opcode 0 is TEST UNIT READY and code 3A means no medium. Qualifiers other than 1 and 2 leave
  // the tray state as it was.
  if (currentOpcode == 0 && senseCode == 0x3A) {
    noMedium = true;
    if (senseQualifier == 1) tray = 0;
    if (senseQualifier == 2) tray = 1;
  }
}

bool CdrecordParser::takeProgress(const char* line, time_t now) {
  int a = 0;
  int b = 0;
  int c = 0;
  int d = 0;
  if (beginsWith(line, "Fixating...")) {
    fixating = true;
  } else if (std::sscanf(line, " Starting to write CD/DVD at speed %d", &a) == 1) {
    if (medium) startWriting(line, a, now);
  } else if (std::sscanf(line, " Track %d: audio %d", &a, &b) == 2 ||
             std::sscanf(line, " Track %d: data %d", &a, &b) == 2) {
    // Each track announced before writing adds its size: tracks of 200 and 300 MB give a total of
    // 500.
    mbTotal = megabytes(static_cast<long long>(mbTotal) + b);
  } else if (int n = std::sscanf(line, " Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d); n >= 3) {
    lineKind = kProgress;
    wrote = true;
    // A finished track moves from mbCurrent to mbDone. After "200 of 200" and then "50 of 300",
    // mbDone is 200 and mbCurrent 50, so mbWritten returns 250.
    if (b == c) {
      mbDone = megabytes(static_cast<long long>(mbDone) + b);
      mbCurrent = 0;
    } else {
      mbCurrent = megabytes(b);
    }
    // The line also matches without a fifo figure (three values read); the buffer then counts as
    // full.
    fifo = n >= 4 ? d : 100;
  } else {
    return false;
  }
  return true;
}

// Needs a non-null medium, which takeProgress checks. Speed 0 is taken as 1 because the speed is a
// divisor below.
void CdrecordParser::startWriting(const char* line, int speedFound, time_t now) {
  int speed = speedFound == 0 ? 1 : speedFound;
  medium->writeSpeed = speed;
  if (contains(line, "multi session")) medium->singleSession = 0;
  if (contains(line, "single session")) medium->singleSession = 1;
  startTime = now;
  // A CD is written at 75 blocks a second at speed 1; the lead-in and
  // lead-out are written too, and cdrecord's start takes about 9 seconds.
  long long lead = leadBlocks(medium->blocksTotal, medium->blocksCurrent);
  // With 360000 blocks total and current, 60000 remaining and speed 10, lead is 11250 and blocks
  // 311250, so the end is expected 9 + 415 seconds from now.
  long long blocks = medium->blocksCurrent - medium->blocksRemaining + lead;
  expectedEnd = now + 9 + static_cast<time_t>(blocks / 75 / speed);
  // Fixation rewrites the lead area: longer on a rewritable disc.
  long long base = lead / 75 / speed;
  // In the same example base is 15 seconds, giving 21 for a write-once disc and 33 for an erasable
  // one.
  fixationEstimate = static_cast<int>(medium->erasable ? base * 220 / 100 : base * 140 / 100);
}

CdrecordParser::Stop CdrecordParser::takeWriteCondition(const char* line) {
  if (contains(line, "Last chance to quit")) {
    // The warning only sets a flag; the stop comes here, at cdrecord's last pause before writing.
    if (mayNotFit) return Stop::kMayNotFit;
    // A further session needs room for its own lead-in and lead-out.
    if (medium && medium->singleSession == 0 && medium->blocksRemaining <= 11249) return Stop::kRestartWithoutMulti;
  } else if (contains(line, "may not fit on current disk")) {
    mayNotFit = !overburnAllowed;
  }
  return Stop::kNone;
}

String CdrecordParser::errorText() const {
  // Entries are kept per opcode, so a later run of the same command replaces or clears this text.
  std::string senseText = firstFailingOpcode >= 0 ? sense[static_cast<size_t>(firstFailingOpcode)].text : "";
  if (!senseText.empty() && senseText != "no additional sense information") return String(senseText);
  if (!toolMessage.text().empty()) return String(toolMessage.text());
  if (mayNotFit) return String("may not fit");
  // What is left is either empty or the uninformative sense text, used when nothing better was
  // found.
  return String(senseText);
}

String CdrecordParser::lastFailingText() const {
  if (lastFailingOpcode >= 0) return String(sense[static_cast<size_t>(lastFailingOpcode)].text);
  return String();
}

Cdrecord::Cdrecord(int writerIndex, MediumInfo* medium)
    : Process(config().getProgramPath("cdrecord")), parser_(medium) {
  addArg("dev=%s", config().writer(writerIndex).device.cString());
}

const char* Cdrecord::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (!line) return nullptr;
  CdrecordParser::Stop stop = parser_.parse(line);
  if (stop == CdrecordParser::Stop::kNone) return line;
  CdrecordStopped stopped(stop);
  theLog.write(3, String::tmp + "cdrecord stopped: " + stopped.message);
  // cdrecord is ended before the exception leaves, so whoever catches it does not find it still
  // writing.
  terminate();
  throw stopped;
}
