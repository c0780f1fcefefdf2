#include "recording/DvdWriting.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/Sys.h"
#include "queues/WriterTable.h"
#include "recording/Blanking.h"
#include "recording/CdWriting.h"
#include "recording/Job.h"
#include "recording/StepSupport.h"
#include "recording/ToolLines.h"
#include "recording/ToolWatch.h"
#include "server/Options.h"

namespace {

// growisofs and dvd+rw-format report progress every few seconds; two
// minutes of silence mean they hang. Closing a disc prints nothing for
// up to five minutes.
constexpr int kToolTimeout = 120;
constexpr int kLeadOutTimeout = 300;
// A single-layer DVD in 2048-byte blocks.
constexpr long long kDvdBlocks = 2295104;

// The blocks of a blank disc of the kind: the double-layer kinds hold
// almost twice as much.
long long dvdBlocks(const String& mediumType) {
  if (mediumType.equals("DVD+R DL")) return 4173824;
  if (mediumType.equals("DVD-R DL")) return 4171712;
  return kDvdBlocks;
}
// Writing this empty tree over a DVD+RW makes it read as empty.
constexpr const char* kBlankTree = "/tmp/ARDserver/blank";

void sendPercent(Job& job, double percent) {
  job.reply("HINT", "%s %f", "percentDone", percent);
  job.writer.percent = static_cast<int>(percent);
}

// growisofs's arguments for the job, started: over the session's data
// track (running mkisofs itself) or writing the image first.
void startGrowisofs(Job& job, Process& growisofs, const String& first, bool directory) {
  const Options& options = job.options;
  Writer writer = job.drive();
  bool anew = options.blankTOC || options.format;
  growisofs.addArg(anew || !directory || job.medium.blank == 1 ? "-Z" : "-M");
  if (directory)
    growisofs.addArg(writer.rawDevice);
  else
    growisofs.addArg(String::tmp + writer.rawDevice + "=" + first);
  growisofs.addArg(anew ? "-use-the-force-luke=notray,tty" : "-use-the-force-luke=notray");
  if (options.DVDVideo && directory && isDirectory(first.str() + "/VIDEO_TS")) growisofs.addArg("-dvd-video");
  if (steps::laserOff(options)) growisofs.addArg("-dry-run");
  if (options.speed > 0) growisofs.addArg("-speed=%d", static_cast<int>(options.speed));
  // growisofs runs mkisofs itself; the daemon's own environment stays as
  // it is (other threads read it).
  growisofs.setEnv("MKISOFS", config().getProgramPath("mkisofs").str());
  if (directory) {
    cdwriting::startMkisofs(job, growisofs, true);
  } else {
    growisofs.logArgs();
    growisofs.setOutputLog(job.client.nextToolLogName().cString());
    growisofs.start();
  }
}

// What one growisofs line means for the client and the writer's state;
// true when it starts the closing.
bool onGrowisofsLine(Job& job, GrowisofsParser& parser, const char* line) {
  MediumInfo& medium = job.medium;
  job.reply("MKISOFS", "%s", line);
  GrowisofsParser::Event event = parser.parse(line, medium, job.drive().rawDevice);
  if (event.failed) theLog.write(2, String::tmp + "growisofs: " + parser.failure());
  if (event.trayReloaded) std::atomic_ref<int>(job.trayReload).store(0);  // shared by the copy workers
  if (event.leadOut) {
    job.writer.percent = 0;
    job.writer.state = kFixating;
    job.reply("HINT", "fixating");
  } else if (event.usedSpace) {
    theLog.write(2, String::tmp + event.nextWritable / 512 + " MB already in use");
  } else if (event.hasPercent) {
    sendPercent(job, event.percent);
  } else if (event.extentsWritten) {
    job.reply("HINT", "%s %s", "percentDone", "100");
    theLog.write(3, String::tmp + "mkisofs extentsWritten = " + medium.writtenKBytes / 1024 + " MB");
  } else if (event.hasKBytes) {
    job.reply("HINT", "KByte %lld", event.kbytes);
  }
  return event.leadOut;
}

// Reads growisofs to the end of its output. Silence fails the step, except
// once it closes the disc: closing takes its time and what was written
// stays, so growisofs is stopped then and true returned.
bool followGrowisofs(Job& job, Process& growisofs, GrowisofsParser& parser) {
  bool closing = false;
  for (;;) {
    const char* line = nullptr;
    if (!closing) {
      line = growisofs.readLineOrStop(kToolTimeout, "growisofs timeout");
    } else {
      ToolLine next = growisofs.nextLine(kLeadOutTimeout);
      if (next.kind == ToolLine::kSilent) {
        growisofs.terminate();
        theLog.write(2, "growisofs silent after the lead-out: stopped");
        return true;
      }
      line = next.text;
    }
    if (!line) return false;
    if (onGrowisofsLine(job, parser, line) && !closing) {
      closing = true;
      steps::silentPhase(growisofs);
    }
  }
}

// The statistics count what this job wrote; the block counts as they stand
// would make every DVD job as large as the whole disc. image: the image
// file written, empty for a data track.
void countWritten(Job& job, const String& image) {
  MediumInfo& medium = job.medium;
  long long writtenBlocks = medium.writtenKBytes / 2;
  struct stat st {};
  if (writtenBlocks <= 0 && !image.isEmpty() && ::stat(image.cString(), &st) == 0)
    writtenBlocks = (static_cast<long long>(st.st_size) + 2047) / 2048;
  if (writtenBlocks > 0 && !steps::laserOff(job.options))
    medium.blocksRemaining = std::max(0LL, medium.blocksCurrent - writtenBlocks);
}

}  // namespace

namespace dvd {

void blank(Job& job, const char* mode) {
  // Without a medium asked for, the one the medium check found decides:
  // cdrecord cannot blank a DVD+RW.
  Options& options = job.options;
  String medium = options.medium.isEmpty() ? job.medium.mediumType : options.medium.get();
  if (!medium.equals("DVD-RW") && !medium.equals("DVD+RW")) {
    blanking::run_cdrecordBlank(job, mode);
    return;
  }
  std::string blankMode = mode ? mode : "";
  WriterState& w = job.writer;
  Writer writer = job.drive();
  w.fifo = 100;
  w.percent = 0;
  w.state = kBlanking;
  w.medium.blocksTotal = kDvdBlocks;
  w.medium.blocksCurrent = kDvdBlocks;
  w.medium.stepStart = std::time(nullptr);
  job.reply("HINT", "growisofs started");
  theLog.write(2, String::tmp + "DVDplusRW::run_cdrecordBlank " + blankMode);

  Process growisofs(config().getProgramPath("growisofs"));
  growisofs.addArg("-Z");
  if (blankMode == "all") {
    growisofs.addArg(String::tmp + writer.rawDevice + "=/dev/zero");
  } else {
    makeParentDirs(std::string(kBlankTree) + "/");
    if (!isDirectory(kBlankTree))
      throw Exception(String::tmp + "cannot create " + kBlankTree + ": " + sys::errorText(errno));
    growisofs.addArg(writer.rawDevice);
    growisofs.addArg("%s", kBlankTree);
  }
  growisofs.addArg("-use-the-force-luke");
  if (steps::laserOff(job.options)) growisofs.addArg("-dry-run");
  if (options.speed > 0) growisofs.addArg("-speed=%d", static_cast<int>(options.speed));
  growisofs.logArgs();
  growisofs.setOutputLog(job.client.nextToolLogName().cString());
  growisofs.start();
  steps::watchTool(job, growisofs, "growisofs");

  while (const char* line = growisofs.readLineOrStop(kToolTimeout, "growisofs timeout")) {
    job.reply("MKISOFS", "%s", line);
    double percent = 0;
    if (parseByteProgress(line, percent)) sendPercent(job, percent);
  }
  int result = growisofs.getResult();
  if (result != 0) theLog.write(1, String::tmp + "result of growisofs = " + result);
  // growisofs exits with an error number, not only 1: any failure counts.
  if (result != 0) throw Exception("growisofs failed");
}

void write(Job& job) {
  MediumInfo& medium = job.medium;
  if (job.options.format)
    format(job, true);
  else if (medium.blank == 1 && (medium.mediumType.equals("DVD+RW") || medium.mediumType.equals("DVD-RW")))
    format(job, false);

  // A drive that has just been formatted or reloaded may refuse the first
  // open for a moment.
  bool anew = false;
  for (int attempt = 1;; ++attempt) {
    GrowisofsOutcome outcome;
    try {
      growisofsWrite(job, &outcome);
      return;
    } catch (const Exception& e) {
      // A formatted rewritable disc reads "complete" even when it holds no
      // file system; growisofs finds none and writes nothing. Then there is
      // nothing to keep: it is written anew.
      bool rewritable = medium.mediumType.equals("DVD+RW") || medium.mediumType.equals("DVD-RW");
      if (!anew && rewritable && outcome.foundNoSession) {
        anew = true;
        medium.blank = 1;
        theLog.write(2, "growisofs found no session to add to: writing the disc anew");
        continue;
      }
      if (attempt >= 3 || !outcome.unableToOpen) throw;
      theLog.write(2, String::tmp + "growisofs: " + e.message + ", attempt " + attempt);
    }
  }
}

void format(Job& job, bool force) {
  WriterState& w = job.writer;
  w.percent = 0;
  w.state = kWriting;
  job.medium.stepStart = std::time(nullptr);
  job.reply("HINT", "dvd-format started");
  theLog.write(2, "ServerPro::run_DVDplusRW_format");

  Process formatter(config().getProgramPath("dvd+rw-format"));
  if (force) formatter.addArg("-force");
  formatter.addArg(job.drive().rawDevice);
  formatter.logArgs();
  formatter.setOutputLog(job.client.nextToolLogName().cString());
  formatter.start();
  steps::watchTool(job, formatter, "dvd+rw-format");
  FormatParser parser;
  while (const char* line = formatter.readLineOrStop(kToolTimeout, "run_DVDplusRW_format timeout")) {
    job.reply("MKISOFS", "%s", line);
    double percent = 0;
    if (parser.parse(line, percent)) sendPercent(job, percent);
  }
  int result = formatter.getResult();
  if (result != 0) theLog.write(1, String::tmp + "result of dvd+rw-format = " + result);
  // dvd+rw-format ends with 0 after its failures too: its lines tell.
  if (!parser.failure().empty()) throw Exception(String::tmp + "dvd+rw-format: " + parser.failure());
  if (parser.lines() == 0) throw Exception("dvd+rw-format printed nothing");
  if (result != 0) throw Exception(String::tmp + "dvd+rw-format failed (exit status " + result + ")");
}

void growisofsWrite(Job& job, GrowisofsOutcome* outcome) {
  String path = steps::requireSession(job);
  WriterState& w = job.writer;
  MediumInfo& medium = job.medium;
  w.percent = 0;
  w.state = kWriting;
  medium.blocksTotal = dvdBlocks(medium.mediumType);
  medium.blocksCurrent = medium.blocksTotal;
  medium.stepStart = std::time(nullptr);
  job.reply("HINT", "growisofs started");
  theLog.write(2, String::tmp + "ServerPro::growisofs " + path);

  String first = steps::firstTrack(job);
  bool directory = !first.isEmpty() && isDirectory(first.str());
  Process growisofs(config().getProgramPath("growisofs"));
  startGrowisofs(job, growisofs, first, directory);
  steps::watchTool(job, growisofs, "growisofs");
  GrowisofsParser parser;
  bool stoppedAfterLeadOut = followGrowisofs(job, growisofs, parser);
  job.reply("HINT", "capacity %lld %lld %lld", medium.blocksTotal * 2, medium.blocksCurrent * 2,
            medium.blocksRemaining * 2);
  theLog.write(4, String::tmp + "blocks0 = " + medium.blocksTotal + ", blocks1 = " + medium.blocksCurrent +
                      ", blocks2 = " + medium.blocksRemaining);
  countWritten(job, directory ? String() : first);
  int result = growisofs.getResult();
  if (result != 0) theLog.write(1, String::tmp + "result of growisofs = " + result);
  // Only our own stop after a silent lead-out is no failure; growisofs
  // exits with an error number, not only 1.
  bool stoppedByUs = stoppedAfterLeadOut && result == Process::kSignalBase + SIGTERM;
  if (outcome) *outcome = GrowisofsOutcome{parser.noSession, parser.unableToOpen};
  // A failure line is a failure whatever the exit status says.
  if (!parser.failure().isEmpty()) throw Exception(parser.failure());
  if (result != 0 && !stoppedByUs) throw Exception("growisofs failed");
  if (!parser.wrote) throw Exception("growisofs ended without writing anything");
}

}  // namespace dvd
