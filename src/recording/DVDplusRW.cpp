// DVD recording: growisofs writes (running mkisofs itself) and overwrites,
// dvd+rw-format formats, dvd+rw-mediainfo tells the medium type.
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/MediumCheck.h"
#include "recording/Process.h"
#include "recording/ServerPro.h"
#include "recording/StepSupport.h"
#include "recording/ToolLines.h"
#include "store/Session.h"

namespace {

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

void sendPercent(Server& server, WriterState& w, double percent) {
  server.replyLine("HINT", "%s %f", "percentDone", percent);
  w.percent = static_cast<int>(percent);
}

}  // namespace

void DVDplusRW::checkMediumType(const char* medium) {
  std::string name = medium ? medium : "";
  if (!config().getActiveBoolean("DVDSupport")) throw Exception(String::tmp + name + " support disabled!");
  std::string supported = config().supportedMedia().str() + " ";
  if (supported.find(name + " ") == std::string::npos)
    throw Exception(String::tmp + "No " + name + " writer available!");
}

void DVDplusRW::run_cdrecordBlank(const char* mode) {
  // Without a medium asked for, the one the medium check found decides:
  // cdrecord cannot blank a DVD+RW.
  String medium = options.medium.isEmpty() ? steps::writer().medium.mediumType : options.medium.get();
  if (!medium.equals("DVD-RW") && !medium.equals("DVD+RW")) {
    Server::run_cdrecordBlank(mode);
    return;
  }
  std::string blankMode = mode ? mode : "";
  WriterState& w = steps::writer();
  Writer writer = steps::writerConfig();
  w.fifo = 100;
  w.percent = 0;
  w.state = kBlanking;
  w.medium.blocksTotal = kDvdBlocks;
  w.medium.blocksCurrent = kDvdBlocks;
  w.medium.stepStart = std::time(nullptr);
  replyLine("HINT", "growisofs started");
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
  if (steps::laserOff(*this)) growisofs.addArg("-dry-run");
  if (options.speed > 0) growisofs.addArg("-speed=%d", static_cast<int>(options.speed));
  growisofs.logArgs();
  growisofs.setOutputLog(nextToolLogName().cString());
  growisofs.start();

  while (const char* line = steps::readOrStop(growisofs, kToolTimeout, "growisofs timeout")) {
    replyLine("MKISOFS", "%s", line);
    double percent = 0;
    if (parseByteProgress(line, percent)) sendPercent(*this, w, percent);
  }
  int result = growisofs.getResult();
  if (result != 0) theLog.write(1, String::tmp + "result of growisofs = " + result);
  // growisofs exits with an error number, not only 1: any failure counts.
  if (result != 0) throw Exception("growisofs failed");
}

void DVDplusRW::writeDVD() {
  MediumInfo& medium = steps::writer().medium;
  if (options.format)
    run_DVDplusRW_format(true);
  else if (medium.blank == 1 && (medium.mediumType.equals("DVD+RW") || medium.mediumType.equals("DVD-RW")))
    run_DVDplusRW_format(false);

  // A drive that has just been formatted or reloaded may refuse the first
  // open for a moment.
  bool anew = false;
  for (int attempt = 1;; ++attempt) {
    try {
      growisofsWrite();
      return;
    } catch (const Exception& e) {
      // A formatted rewritable disc reads "complete" even when it holds no
      // file system; growisofs finds none and writes nothing. Then there is
      // nothing to keep: it is written anew.
      bool rewritable = medium.mediumType.equals("DVD+RW") || medium.mediumType.equals("DVD-RW");
      if (!anew && rewritable && growisofsFoundNoSession_) {
        anew = true;
        medium.blank = 1;
        theLog.write(2, "growisofs found no session to add to: writing the disc anew");
        continue;
      }
      if (attempt >= 3 || !e.message.startsWith("unable to open")) throw;
      theLog.write(2, String::tmp + "growisofs: " + e.message + ", attempt " + attempt);
    }
  }
}

void DVDplusRW::run_DVDplusRW_format(bool force) {
  WriterState& w = steps::writer();
  w.percent = 0;
  w.state = kWriting;
  w.medium.stepStart = std::time(nullptr);
  replyLine("HINT", "dvd-format started");
  theLog.write(2, "ServerPro::run_DVDplusRW_format");

  Process format(config().getProgramPath("dvd+rw-format"));
  if (force) format.addArg("-force");
  format.addArg(steps::writerConfig().rawDevice);
  format.logArgs();
  format.setOutputLog(nextToolLogName().cString());
  format.start();
  FormatParser parser;
  while (const char* line = steps::readOrStop(format, kToolTimeout, "run_DVDplusRW_format timeout")) {
    replyLine("MKISOFS", "%s", line);
    double percent = 0;
    if (parser.parse(line, percent)) sendPercent(*this, w, percent);
  }
  int result = format.getResult();
  if (result != 0) theLog.write(1, String::tmp + "result of dvd+rw-format = " + result);
  // dvd+rw-format ends with 0 after its failures too: its lines tell.
  if (!parser.failure().empty()) throw Exception(String::tmp + "dvd+rw-format: " + parser.failure());
  if (parser.lines() == 0) throw Exception("dvd+rw-format printed nothing");
  if (result != 0) throw Exception(String::tmp + "dvd+rw-format failed (exit status " + result + ")");
}

void DVDplusRW::run_DVDplusRW_mediainfo() { mediumcheck::runMediainfo(*this); }

void DVDplusRW::growisofsWrite() {
  requireSession();
  WriterState& w = steps::writer();
  MediumInfo& medium = w.medium;
  Writer writer = steps::writerConfig();
  w.percent = 0;
  w.state = kWriting;
  medium.blocksTotal = dvdBlocks(medium.mediumType);
  medium.blocksCurrent = medium.blocksTotal;
  medium.stepStart = std::time(nullptr);
  replyLine("HINT", "growisofs started");
  theLog.write(2, String::tmp + "ServerPro::growisofs " + session->path());

  String first = steps::firstTrack(*this);
  bool directory = !first.isEmpty() && isDirectory(first.str());
  bool anew = options.blankTOC || options.format;
  Process growisofs(config().getProgramPath("growisofs"));
  growisofs.addArg(anew || !directory || medium.blank == 1 ? "-Z" : "-M");
  if (directory)
    growisofs.addArg(writer.rawDevice);
  else
    growisofs.addArg(String::tmp + writer.rawDevice + "=" + first);
  growisofs.addArg(anew ? "-use-the-force-luke=notray,tty" : "-use-the-force-luke=notray");
  if (options.DVDVideo && directory && isDirectory(first.str() + "/VIDEO_TS")) growisofs.addArg("-dvd-video");
  if (steps::laserOff(*this)) growisofs.addArg("-dry-run");
  if (options.speed > 0) growisofs.addArg("-speed=%d", static_cast<int>(options.speed));
  // growisofs runs mkisofs itself; the daemon's own environment stays as
  // it is (other threads read it).
  growisofs.setEnv("MKISOFS", config().getProgramPath("mkisofs").str());
  if (directory) {
    startMkisofs(growisofs, true);
  } else {
    growisofs.logArgs();
    growisofs.setOutputLog(nextToolLogName().cString());
    growisofs.start();
  }

  growisofsFoundNoSession_ = false;
  GrowisofsParser parser;
  int timeout = kToolTimeout;
  bool stoppedAfterLeadOut = false;
  for (;;) {
    const char* line = nullptr;
    try {
      line = growisofs.readLine(timeout);
    } catch (const Exception& e) {
      if (!e.message.equals("timeout")) throw;
      growisofs.terminate();
      if (timeout == kToolTimeout) throw Exception("growisofs timeout");
      // Closing the session takes its time; what was written stays.
      theLog.write(2, "growisofs silent after the lead-out: stopped");
      stoppedAfterLeadOut = true;
      break;
    }
    if (!line) break;
    replyLine("MKISOFS", "%s", line);
    GrowisofsParser::Event event = parser.parse(line, medium, writer.rawDevice);
    if (event.failed) theLog.write(2, String::tmp + "growisofs: " + parser.failure());
    if (event.trayReloaded) std::atomic_ref<int>(trayReload).store(0);  // shared by the copy workers
    if (event.leadOut) {
      timeout = kLeadOutTimeout;
      w.percent = 0;
      w.state = kFixating;
      replyLine("HINT", "fixating");
    } else if (event.usedSpace) {
      theLog.write(2, String::tmp + event.nextWritable / 512 + " MB already in use");
    } else if (event.hasPercent) {
      sendPercent(*this, w, event.percent);
    } else if (event.extentsWritten) {
      replyLine("HINT", "%s %s", "percentDone", "100");
      theLog.write(3, String::tmp + "mkisofs extentsWritten = " + medium.writtenKBytes / 1024 + " MB");
    } else if (event.hasKBytes) {
      replyLine("HINT", "KByte %lld", event.kbytes);
    }
  }
  replyLine("HINT", "capacity %lld %lld %lld", medium.blocksTotal * 2, medium.blocksCurrent * 2,
            medium.blocksRemaining * 2);
  theLog.write(4, String::tmp + "blocks0 = " + medium.blocksTotal + ", blocks1 = " + medium.blocksCurrent +
                      ", blocks2 = " + medium.blocksRemaining);
  // The statistics count what this job wrote; the block counts as they
  // stand would make every DVD job as large as the whole disc.
  long long writtenBlocks = medium.writtenKBytes / 2;
  struct stat image {};
  if (writtenBlocks <= 0 && !directory && ::stat(first.cString(), &image) == 0)
    writtenBlocks = (static_cast<long long>(image.st_size) + 2047) / 2048;
  if (writtenBlocks > 0 && !steps::laserOff(*this))
    medium.blocksRemaining = std::max(0LL, medium.blocksCurrent - writtenBlocks);
  int result = growisofs.getResult();
  if (result != 0) theLog.write(1, String::tmp + "result of growisofs = " + result);
  // Only our own stop after a silent lead-out is no failure; growisofs
  // exits with an error number, not only 1.
  bool stoppedByUs = stoppedAfterLeadOut && result == Process::kSignalBase + SIGTERM;
  growisofsFoundNoSession_ = parser.noSession;
  // A failure line is a failure whatever the exit status says.
  if (!parser.failure().isEmpty()) throw Exception(parser.failure());
  if (result != 0 && !stoppedByUs) throw Exception("growisofs failed");
  if (!parser.wrote) throw Exception("growisofs ended without writing anything");
}
