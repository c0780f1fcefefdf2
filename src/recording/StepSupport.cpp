/*
 * Supplies the recording steps with job settings, shared cdrecord arguments, progress replies and
 * failure checks. Options given with the job take precedence over the configured speed, while
 * either side alone can switch the laser off. Capacity and progress go to the client as HINT
 * replies, and progress is stored in the job's writer as well. The last two functions judge a
 * parser's final state, so they belong after the tool's output has been read.
 */
#include "recording/StepSupport.h"

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "core/Exception.h"
#include "core/Process.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/Job.h"
#include "recording/ToolLines.h"
#include "server/Options.h"

namespace steps {

String requireSession(Job& job) {
  String path = job.client.sessionPath();
  if (path.isEmpty()) throw Exception("no open session");
  return path;
}

// The burn job prepared the session on its connection thread before any
// copy worker started; the steps only read the track list. The tools that
// get it read the session's links with the daemon's rights: the links are
// checked again right before.
String firstTrack(Job& job) {
  std::vector<String> paths = tracks(job);
  return paths.empty() ? String() : paths.front();
}

std::vector<String> tracks(Job& job) { return job.client.tracks(); }

int speed(const Job& job) {
  // A speed of zero or below counts as not given.
  return job.options.speed > 0 ? static_cast<int>(job.options.speed) : config().getActiveInt(key::defaultSpeed);
}

bool laserOff(const Options& options) { return options.laserOff || !config().laser(); }

bool graceTimeChanged() {
  return config().withItem(key::gracetime, [](const ConfigItem& item) {
    // Both casts below need an Integer; any other type counts as unchanged, so the argument is
    // left out.
    if (!item.activeValue->instanceOf("Integer") || !item.defaultValue->instanceOf("Integer")) return false;
    return static_cast<const Integer&>(*item.activeValue).value !=
           static_cast<const Integer&>(*item.defaultValue).value;
  });
}

String cut(const String& text, int length) { return text.length() > length ? text.substring(0, length) : text; }

void addCdrecordWriteArgs(Job& job, Process& cdrecord) {
  if (config().getActiveBoolean(key::useBurnFree) && job.writer.burnFree.load()) cdrecord.addArg("driveropts=burnfree");
  if (laserOff(job.options)) cdrecord.addArg("-dummy");
  if (graceTimeChanged()) cdrecord.addArg("gracetime=%d", config().getActiveInt(key::gracetime));
  // cdrecord closes the disc unless told otherwise; -multi keeps it open for another session.
  if (!job.options.closeCD) cdrecord.addArg("-multi");
  cdrecord.addArg("speed=%d", speed(job));
  cdrecord.addArg("-v");
}

void sendCapacity(Job& job) {
  const MediumInfo& medium = job.medium;
  long long sector = medium.sectorSize;
  long long lead = CdrecordParser::leadBlocks(medium.blocksTotal, medium.blocksCurrent);
  long long usable = medium.blocksRemaining - lead;
  // On a nearly full disc the lead can exceed what remains.
  if (usable < 0) usable = 0;
  // Multiplying before dividing keeps sector sizes that are no multiple of 1024 exact: 1000 blocks
  // of 2352 bytes give 2296 KB.
  job.reply("HINT", "capacity %lld %lld %lld", medium.blocksTotal * sector / 1024, medium.blocksCurrent * sector / 1024,
            usable * sector / 1024);
}

void sendTrackProgress(Job& job, const CdrecordParser& parser) {
  int written = parser.mbWritten();
  int total = parser.mbTotalOfAll();
  job.reply("HINT", "Track 01: %d of %d", written, total);
  job.writer.percent = progressPercent(written, total);
  // Widened before the shift to bytes: 3000 MB is 3145728000, more than an int holds.
  job.writer.setAmounts(static_cast<long long>(written) << 20, static_cast<long long>(total) << 20);
  job.writer.fifo = parser.fifo;
}

void requireWritten(const CdrecordParser& parser) {
  if (!parser.wrote) throw Exception("cdrecord ended without writing anything");
}

void throwCdrecordError(const CdrecordParser& parser) {
  String text = parser.errorText();
  if (text.isEmpty()) throw CdrecordFailed("unknown cdrecord error", false);
  throw CdrecordFailed(text, text.contains("perhaps a DVD+RW"));
}

}  // namespace steps
