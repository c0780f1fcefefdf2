/*
 * Decides whether the disc in the job's writer may be written. cdrecord is asked first, and
 * dvd+rw-mediainfo only when DVD support is on and cdrecord has not named a CD kind.
 * acceptForWriting drives this: identify fills the writer's medium info, then the type has to pass
 * the table of kinds, the DVD switch and the drive's own abilities, and the first reason found
 * refuses it. An empty drive gives a plain false, while a disc that stays unnamed ends in an
 * exception.
 */
#include "recording/MediumCheck.h"

#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/Job.h"
#include "recording/MediumInspection.h"
#include "recording/MediumKinds.h"
#include "recording/MediumReport.h"
#include "recording/StepSupport.h"
#include "server/Options.h"

namespace mediumcheck {

namespace {

// dvd+rw-mediainfo answers within seconds; two minutes of silence mean
// the drive hangs.
constexpr int kToolTimeout = 120;

bool isCdKind(const std::string& kind) { return kind.compare(0, 2, "CD") == 0; }

// Why this drive does not write the medium, empty when it does (or when
// nothing is known of the drive).
std::string driveRefusal(const Writer& writer, const String& type) {
  int index = mediumIndex(type.cString());
  // A zero speed refuses only where writesAnything() holds, so a drive without such data is not
  // blamed for it. The kCD and kDVD entries are left out of this test.
  if (index > kCD && index != kDVD && writer.writesAnything() && writer.speed[static_cast<size_t>(index)] == 0)
    return type.str() + " is not written by this drive (" + writer.displayName.str() + ")";
  // Types without an index are looked up in the drive's media list. The separators on both sides
  // make only whole entries match: "DVD+R" is not found in "DVD+R DL, BD-R", because ", DVD+R,"
  // does not occur there.
  if (index < 0 && !writer.media.isEmpty() &&
      (", " + writer.media.str() + ",").find(", " + type.str() + ",") == std::string::npos)
    return type.str() + " is not written by this drive (" + writer.displayName.str() + ")";
  return "";
}

}  // namespace

MediainfoResult runMediainfo(Job& job) {
  MediumInfo& medium = job.medium;
  // A simulated drive without a simulated dvd+rw-mediainfo holds whatever
  // the client asked for. Where the tool can tell (the lab has one), it
  // is asked: only it knows whether the disc is blank, and growisofs must
  // not be told to add a session to a blank disc.
  bool simulated = config().getActiveBoolean(key::simulation) && !job.options.medium.isEmpty();
  String program = config().getProgramPath("dvd+rw-mediainfo");
  if (simulated && ::access(program.cString(), X_OK) != 0) {
    // Only the type is filled in here; the blank flag keeps whatever it held before.
    medium.mediumType = job.options.medium;
    return MediainfoResult::kMedium;
  }
  theLog.write(2, "ServerPro::run_DVDplusRW_mediainfo");
  Process mediainfo(program);
  mediainfo.addArg(job.drive().rawDevice);
  mediainfo.setOutputLog(job.client.nextToolLogName().cString());
  mediainfo.logArgs();
  mediainfo.start();
  MediainfoParser parser;
  while (const char* line = mediainfo.readLineOrStop(kToolTimeout, "run_DVDplusRW_mediainfo timeout")) {
    // The line goes through "%s" because a percent sign in the tool's output must not be read as a
    // format.
    job.reply("MKISOFS", "%s", line);
    parser.parse(line, medium);
  }
  int result = mediainfo.getResult();
  if (result != 0) theLog.write(1, String::tmp + "result of dvd+rw-mediainfo = " + result);
  switch (parser.outcome(result)) {
    case MediainfoParser::kMedium: return MediainfoResult::kMedium;
    case MediainfoParser::kNotDvd: return MediainfoResult::kNotDvd;
    case MediainfoParser::kNoMedium: return MediainfoResult::kNoMedium;
    case MediainfoParser::kFailed: break;
  }
  // The access check can pass and the start still fail; a simulated drive then falls back to the
  // type asked for, as above.
  if (simulated && result == Process::kExecFailed) {
    medium.mediumType = job.options.medium;
    return MediainfoResult::kMedium;
  }
  throw Exception(String::tmp + "dvd+rw-mediainfo: " + parser.failure(result));
}

bool identify(Job& job) {
  MediumInfo& medium = job.medium;
  bool dvdSupport = config().getActiveBoolean(key::DVDSupport);
  String mediainfoPath = config().getProgramPath("dvd+rw-mediainfo");
  bool mediainfoRuns = ::access(mediainfoPath.cString(), X_OK) == 0;
  if (config().getActiveBoolean(key::simulation) && !job.options.medium.isEmpty() && !mediainfoRuns) {
    medium.mediumType = job.options.medium;
    return true;
  }

  Cdrecord cdrecord(job.writerIndex, &medium);
  cdrecord.addArg("-v");
  cdrecord.addArg("-atip");
  cdrecord.setOutputLog(job.client.nextToolLogName().cString());
  cdrecord.logArgs();
  cdrecord.start();
  AtipParser atip;
  while (const char* line = cdrecord.readLine()) atip.parse(line);
  int result = cdrecord.getResult();
  std::string kind = atip.kind();
  theLog.write(4, String::tmp + "medium by cdrecord: " + (kind.empty() ? "?" : kind.c_str()));

  // A kind such as "DVD+R" from cdrecord still goes to dvd+rw-mediainfo, which also tells the
  // disc's state. With DVD support off, cdrecord's kind stands and acceptForWriting refuses it
  // later.
  if (dvdSupport && (kind.empty() || !isCdKind(kind))) {
    switch (runMediainfo(job)) {
      case MediainfoResult::kMedium: return true;
      case MediainfoResult::kNoMedium: return false;
      case MediainfoResult::kNotDvd:
        // Not a DVD: a CD without an ATIP is a pressed one.
        if (kind.empty()) kind = atip.erasable >= 0 ? (atip.erasable ? "CD-RW" : "CD-R") : "CD-ROM";
        // This leaves only the switch: a kind that cdrecord did name is kept and stored below.
        break;
    }
  }
  if (kind.empty()) {
    // cdrecord's exit status does not fail the identification by itself; it is only quoted here,
    // when no kind came out and cdrecord gave no failure line.
    std::string why = !atip.failure.text().empty()
                          ? atip.failure.text()
                          : "cdrecord -atip told neither profile nor ATIP (exit status " + std::to_string(result) + ")";
    throw Exception(String::tmp + "cannot tell the medium in the drive: " + why);
  }
  medium.mediumType = String(kind);
  // A negative erasable or a lead-out of 0 means the ATIP told nothing, so the values already in
  // the medium info stay.
  if (atip.erasable >= 0) medium.erasable = atip.erasable;
  if (atip.leadOut > 0) medium.capacityBlocks = atip.leadOut;
  return true;
}

// False covers both an empty drive and a refused disc; only the refusal sends 901 lines and
// ejects. Each later check runs only while the reason is still empty, so the kind's own refusal
// comes before the DVD switch, and that before the drive's limits.
bool acceptForWriting(Job& job) {
  if (!identify(job)) return false;
  String type = job.medium.mediumType;
  std::string reason = refusalReason(type);
  if (reason.empty() && writingTool(type) == WritingTool::kGrowisofs && !config().getActiveBoolean(key::DVDSupport))
    reason = type.str() + ": DVD support is switched off (DVDSupport)";
  if (reason.empty()) reason = driveRefusal(job.drive(), type);
  if (reason.empty()) return true;
  theLog.write(2, String::tmp + "medium refused: " + reason);
  job.reply("901", type);
  job.reply("901", String::tmp + reason + " -> eject");
  inspection::eject(job);
  return false;
}

}  // namespace mediumcheck
