#include "recording/DriveInspection.h"

#include <cstring>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/Sys.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "recording/Cdrecord.h"
#include "recording/MediumReport.h"

namespace {

// Seconds a single query may stay silent.
constexpr int kQueryTimeout = 60;

bool isCd(const std::string& kind) { return kind.compare(0, 2, "CD") == 0; }

// A disc is in the drive and ready; false for an empty drive or an open
// tray (a drive becoming ready is given a few seconds).
bool discPresent(int index) {
  for (int round = 0; round < 5; ++round) {
    Cdrecord cdrecord(index, nullptr);
    cdrecord.addArg("-inq");
    cdrecord.addArg("-V");
    int result = cdrecord.run();
    if (result == 0 && cdrecord.testUnitReadyCompleted()) return true;
    if (!cdrecord.testUnitReadyBecomingReady()) return false;
    ::sleep(2);
  }
  return false;
}

// Runs a query and feeds each line to take; throws when it stays silent.
template <typename Take>
int query(Process& tool, Take&& take) {
  tool.start();
  while (const char* line = tool.readLine(kQueryTimeout)) take(line);
  return tool.getResult();
}

// dvd+rw-mediainfo: true when it told a DVD's kind and state.
bool askMediainfo(int index, MediumInfo& medium) {
  String program = config().getProgramPath("dvd+rw-mediainfo");
  if (::access(program.cString(), X_OK) != 0) return false;
  Process mediainfo(program);
  mediainfo.addArg(config().writer(index).rawDevice);
  MediainfoParser parser;
  int result = query(mediainfo, [&](const char* line) { parser.parse(line, medium); });
  switch (parser.outcome(result)) {
    case MediainfoParser::kMedium: return true;
    case MediainfoParser::kNotDvd:
    case MediainfoParser::kNoMedium: return false;
    case MediainfoParser::kFailed: break;
  }
  throw Exception(String::tmp + "dvd+rw-mediainfo: " + parser.failure(result));
}

// A CD's table of contents, and whether another session can be added.
void askCdLayout(int index, MediumInfo& medium) {
  Cdrecord toc(index, &medium);
  toc.addArg("-toc");
  bool tracks = false;
  query(toc, [&](const char* line) {
    if (std::strncmp(line, "track:", 6) == 0) tracks = true;
    noteTocLine(line, medium);
  });
  medium.blank = tracks ? 0 : 1;
  if (!tracks) {
    medium.discStatus = "blank";
    medium.usedBlocks = 0;
    return;
  }
  Cdrecord msinfo(index, nullptr);
  msinfo.addArg("-msinfo");
  MsinfoParser parser;
  try {
    query(msinfo, [&](const char* line) { parser.parse(line); });
    if (parser.found) {
      medium.discStatus = "appendable";
      medium.sessionStart = parser.sessionStart;
      medium.nextWritable = parser.nextWritable;
    }
  } catch (const Exception& e) {
    // wodim's word for a disc that takes no further session.
    if (!e.message.equals("can't read first writable address")) throw;
    medium.discStatus = "complete";
  }
  if (medium.sessionStart < 0) {
    // The start of the last track is where its session's header lies.
    medium.sessionStart = 0;
  }
}

void askPreparer(int index, MediumInfo& medium) {
  Process verifier(config().getProgramPath("verify"));
  verifier.addArg("-readISOHeader");
  verifier.addArg("%lld", medium.sessionStart > 0 ? medium.sessionStart : 0);
  verifier.addArg(config().writer(index).rawDevice);
  static const char kPreparer[] = "preparer ID = ";
  query(verifier, [&](const char* line) {
    if (std::strncmp(line, kPreparer, sizeof kPreparer - 1) == 0) medium.preparer = line + sizeof kPreparer - 1;
  });
}

}  // namespace

MediumRecord inspectDrive(int index) {
  MediumInfo medium;
  if (!discPresent(index)) return mediumRecordOf(medium, false, 0);
  Cdrecord atip(index, &medium);
  atip.addArg("-v");
  atip.addArg("-atip");
  AtipParser parser;
  query(atip, [&](const char* line) { parser.parse(line); });
  std::string kind = parser.kind();
  if (parser.leadOut > 0) medium.capacityBlocks = parser.leadOut;
  if (parser.erasable >= 0) medium.erasable = parser.erasable;
  bool dvd = false;
  if (config().getActiveBoolean(key::DVDSupport) && (kind.empty() || !isCd(kind))) dvd = askMediainfo(index, medium);
  if (!dvd) {
    if (kind.empty()) kind = parser.erasable >= 0 ? (parser.erasable ? "CD-RW" : "CD-R") : "CD-ROM";
    medium.mediumType = String(kind);
    askCdLayout(index, medium);
  } else if (medium.blank == 0) {
    medium.sessionStart = 0;
  }
  if (medium.blank == 0) {
    try {
      askPreparer(index, medium);
    } catch (const Exception& e) {
      // An audio CD or a disc of another file system has no preparer.
      theLog.write(4, String::tmp + "inspection of drive " + (index + 1) + ": no ISO header: " + e.message);
    }
  }
  return mediumRecordOf(medium, true, 0);
}

std::vector<InspectionOutcome> inspectIdleDrives(int onlyDrive) {
  std::vector<InspectionOutcome> outcomes;
  int count = static_cast<int>(config().writers().size());
  WriterQueues& queues = writerQueues();
  for (int index = 0; index < count && index < kMaxWriters; ++index) {
    if (onlyDrive > 0 && index != onlyDrive - 1) continue;
    InspectionOutcome o;
    o.drive = index + 1;
    WriterState& w = writerTable().at(index);
    // An entry no job has: below every reader entry a connection makes.
    int entry = -(1 << 30) - index;
    if (w.state.load() != kFree || !queues.claimIdle(index, entry)) {
      o.outcome = "busy";
      outcomes.push_back(o);
      continue;
    }
    // Between the look at the state and the claim a job may have taken
    // the writer without queueing: look again now that the queue is ours.
    if (w.state.load() != kFree) {
      queues.remove(entry);
      o.outcome = "busy";
      outcomes.push_back(o);
      continue;
    }
    w.percent.store(0);
    w.state = kInspecting;
    try {
      MediumRecord found = inspectDrive(index);
      inventory().record(index, found);
      o.outcome = found.present ? "inspected" : "empty";
      theLog.write(3, String::tmp + "drive " + (index + 1) + " inspected: " +
                          (found.present ? String(found.kind + " " + found.status) : String("no medium")));
    } catch (const Exception& e) {
      o.outcome = "failed";
      o.message = e.message.str();
      theLog.write(2, String::tmp + "drive " + (index + 1) + " inspection failed: " + e.message);
    }
    w.state = kFree;
    queues.remove(entry);
    outcomes.push_back(o);
  }
  return outcomes;
}
