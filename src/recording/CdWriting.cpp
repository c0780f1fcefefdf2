// Writing a CD: the image (or its size, when it goes on the fly) from
// mkisofs, then cdrecord, fed from the image file or straight from
// mkisofs's standard output.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/StepSupport.h"
#include "recording/ToolLines.h"
#include "server/Server.h"
#include "store/Session.h"

namespace {

constexpr int kMkisofsTimeout = 120;
constexpr int kRealTimePriority = 97;
constexpr int kPipeSize = 1 << 20;

bool beginsWith(const char* line, const char* text) { return std::strncmp(line, text, std::strlen(text)) == 0; }

// The next whole line, or nullptr with partial set when none completes
// within a second: a line cut short must not keep the other tool waiting.
const char* lineSoon(Process& tool, bool& partial) {
  partial = false;
  try {
    return tool.readLine(1);
  } catch (const Exception& e) {
    if (!e.message.equals("timeout")) throw;
    partial = true;
    return nullptr;
  }
}

// mkisofs shares cdrecord's pace: real-time scheduling keeps cdrecord's
// buffer from running dry while other programs load the machine.
void raisePriority(pid_t pid) {
  sched_param param{};
  param.sched_priority = kRealTimePriority;
  if (::sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
  Process helper(config().getProgramPath("setScheduler"));
  helper.addArg("%d", static_cast<int>(pid));
  helper.addArg("RR");
  helper.addArg("%d", kRealTimePriority);
  if (helper.run() != 0)
    theLog.write(2, String::tmp + "Cannot set mkisofs scheduler to RR " + kRealTimePriority);
}

}  // namespace

void Server::run_mkisofs() {
  requireSession();
  WriterState& w = steps::writer();
  w.percent = 0;
  w.state = kMakingImage;
  theLog.write(2, String::tmp + "Server::run_mkisofs " + session->path());

  bool onTheFly = config().imageOnTheFly();
  Process mkisofs(config().getProgramPath("mkisofs"));
  if (onTheFly) mkisofs.addArg("-print-size");
  startMkisofs(mkisofs, onTheFly);

  while (const char* line = steps::readOrStop(mkisofs, kMkisofsTimeout, "mkisofs timeout")) {
    replyLine("MKISOFS", "%s", line);
    MkisofsLine m = parseMkisofsLine(line);
    switch (m.kind) {
      case MkisofsLine::kScheduled:
        w.medium.imageSize = m.extents;
        break;
      case MkisofsLine::kExtentsWritten:
        w.medium.writtenKBytes = 2 * m.extents;
        theLog.write(3, String::tmp + "mkisofs extentsWritten = " + w.medium.writtenKBytes / 1024 + " MB");
        break;
      case MkisofsLine::kKBytes:
        replyLine("HINT", "KByte %lld", 2 * m.extents);
        break;
      case MkisofsLine::kPercent:
        replyLine("HINT", "%s %f", "percentDone", m.percent);
        w.percent = static_cast<int>(m.percent);
        break;
      case MkisofsLine::kOther:
        break;
    }
  }
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
}

void Server::startMkisofs(Process& mkisofs, bool onTheFly) {
  requireSession();
  MediumInfo& medium = steps::writer().medium;
  Writer writer = steps::writerConfig();
  bool cdr = medium.mediumType.startsWith("CD-R");
  bool known = medium.sessionStart >= 0 && medium.nextWritable >= 0;
  if (!known && medium.blank != 1 && cdr) msinfoQuery();

  mkisofs.setOutputLog(nextToolLogName().cString());
  mkisofs.addWords(config().getActiveValue("mkisofsArgs"));
  String track = steps::firstTrack(*this);
  if (!options.bootImage.isEmpty()) {
    mkisofs.addArg("-eltorito-boot");
    mkisofs.addArg(options.bootImage);
    struct stat st {};
    std::string boot = track.str() + "/" + options.bootImage.get().str();
    long long size = ::stat(boot.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    const char* option = bootImageOption(size);
    if (*option) mkisofs.addArg("%s", option);
  }
  if (options.HFS) mkisofs.addArg("-hfs");
  if (options.joliet) mkisofs.addArg("-joliet");
  mkisofs.addArg("-follow-links");
  mkisofs.addArg("-full-iso9660-filenames");
  if (options.rockRidge) mkisofs.addArg("-rational-rock");
  mkisofs.addArg("-verbose");
  mkisofs.addArg("-gui");
  if (!onTheFly && !medium.mediumType.startsWith("DVD")) {
    mkisofs.addArg("-o");
    mkisofs.addArg(writer.imageFile);
  }
  mkisofs.addArg("-volid");
  String volumeId = options.volumeID.isEmpty() ? defaultVolumeId(std::time(nullptr), options.HFS) : options.volumeID.get();
  mkisofs.addArg(steps::cut(volumeId, 32));
  mkisofs.addArg("-p");
  mkisofs.addArg(steps::cut(decoratePreparer(String::tmp + "ARDserver" + " Pro " + ARD_VERSION), 128));
  mkisofs.addArg("-P");
  time_t jobStart = burnStartTime > 0 ? burnStartTime : std::time(nullptr);
  mkisofs.addArg(steps::cut(publisherText(jobStart, userId, config().organization()), 128));
  if (medium.nextWritable > 0 && cdr) {
    mkisofs.addArg("-C");
    mkisofs.addArg("%lld,%lld", medium.sessionStart, medium.nextWritable);
    // Importing the earlier sessions makes their files part of the new one.
    if (!options.blankTOC && !options.hideContents) {
      mkisofs.addArg("-M");
      mkisofs.addArg(writer.device);
    }
  }
  std::string defaults = withoutTrailingSlash(config().getActiveValue("defaultFilesDir").str());
  if (!defaults.empty() && isDirectory(defaults)) mkisofs.addArg(String(defaults));
  mkisofs.addArg(".");
  mkisofs.logArgs();
  mkisofs.start(track.cString(), onTheFly && cdr);
}

void Server::run_cdrecord2() {
  requireSession();
  WriterState& w = steps::writer();
  MediumInfo& medium = w.medium;
  Writer writer = steps::writerConfig();
  w.fifo = 100;
  w.percent = 0;
  w.state = kWriting;
  medium.stepStart = std::time(nullptr);  // the statistics time the writing
  theLog.write(4, "Server::run_cdrecord2");

  Cdrecord cdrecord(steps::writerIndex(), &medium);
  CdrecordParser& parser = cdrecord.parser();
  cdrecord.addWords(config().getActiveValue("cdrecordArgs"));
  if (options.overburn) {
    cdrecord.addWords(config().getActiveValue("overburnSupportArgs"));
    parser.overburnAllowed = true;
  }
  steps::addCdrecordWriteArgs(*this, cdrecord);

  std::vector<String> tracks = steps::tracks(*this);
  String first = tracks.empty() ? String() : tracks.front();
  bool data = !first.isEmpty() && isDirectory(first.str());
  bool onTheFly = data && config().imageOnTheFly();
  if (data) {
    if (onTheFly) {
      cdrecord.addArg("tsize=%llds", medium.imageSize);
      cdrecord.addArg("-waiti");
      if (512 - medium.imageSize > 0) cdrecord.addArg("padsize=%llds", 512 - medium.imageSize);
      cdrecord.addArg("-data");
      cdrecord.addArg("-");
    } else {
      cdrecord.addArg("-data");
      cdrecord.addArg(writer.imageFile);
    }
  } else if (first.contains(".wav")) {
    cdrecord.addArg("-pad");
    if (options.DAO) cdrecord.addArg("-dao");
    for (const String& t : tracks) cdrecord.addArg(t);
  } else {
    cdrecord.addArg("-data");
    for (const String& t : tracks) cdrecord.addArg(t);
  }

  std::unique_ptr<Process> mkisofs;
  if (onTheFly) {
    mkisofs = std::make_unique<Process>(config().getProgramPath("mkisofs"));
    startMkisofs(*mkisofs, true);
    raisePriority(mkisofs->pid());
    // A larger pipe lets mkisofs run ahead: fewer switches between the two
    // tools. The default size works too.
    (void)::fcntl(mkisofs->stdoutFd(), F_SETPIPE_SZ, kPipeSize);
    int input = ::fcntl(mkisofs->stdoutFd(), F_DUPFD_CLOEXEC, 0);
    if (input < 0) throw Exception("cannot connect mkisofs to cdrecord");
    cdrecord.setInputFd(input);
  }

  cdrecord.logArgs();
  cdrecord.setOutputLog(nextToolLogName().cString());
  cdrecord.start();

  bool mkisofsOpen = mkisofs != nullptr;
  int silentSeconds = 0;
  for (bool ended = false; !ended;) {
    bool cdrecordReady = cdrecord.hasBufferedLine();
    bool mkisofsReady = mkisofsOpen && mkisofs->hasBufferedLine();
    if (!cdrecordReady && !mkisofsReady) {
      pollfd fds[2] = {{cdrecord.stdoutFd(), POLLIN, 0}, {mkisofsOpen ? mkisofs->stderrFd() : -1, POLLIN, 0}};
      int timeoutMs = parser.fixating && w.percent.load() <= 99 ? 1000 : 3600 * 1000;
      int ready = sys::retry([&] { return ::poll(fds, 2, timeoutMs); });
      if (ready < 0) throw Exception(String::tmp + "cdrecord: poll failed: " + sys::errorText(errno));
      if (ready == 0) {
        // Fixation prints nothing for a long while: estimate its progress.
        if (!parser.fixating || ++silentSeconds > 600) throw Exception("cdrecord timeout");
        int percent = fixationPercent(silentSeconds, parser.fixationEstimate);
        w.percent = percent;
        replyLine("HINT", "percentDone %d", percent);
        if (percent > 99)
          theLog.write(5, String::tmp + "Fixating percent = " + percent);
        else
          theLog.channel("fixating", "percent = %d", percent);
        continue;
      }
      cdrecordReady = fds[0].revents != 0;
      mkisofsReady = fds[1].revents != 0;
    }
    if (mkisofsReady) {
      int count = 0;
      do {
        bool partial = false;
        if (!lineSoon(*mkisofs, partial)) {
          mkisofsOpen = partial;
          break;
        }
        ++count;
      } while (mkisofs->hasBufferedLine());
      theLog.channel("imageOTF", "mkisofs %d", count);
    }
    if (!cdrecordReady) continue;
    int count = 0;
    do {
      bool partial = false;
      const char* line = lineSoon(cdrecord, partial);
      if (!line) {
        ended = !partial;
        break;
      }
      ++count;
      replyLine("CDRECORD", "%s", line);
      if (parser.lineKind == CdrecordParser::kBlockCounts) steps::sendCapacity(*this, medium);
      if (parser.lineKind == CdrecordParser::kProgress) steps::sendTrackProgress(*this, parser);
      if (beginsWith(line, "Fixating...")) {
        w.fifo = 100;
        w.percent = 0;
        w.state = kFixating;
        replyLine("HINT", "fixating");
      } else if (beginsWith(line, "Fixating time:") && !parser.fixationFailed) {
        w.percent = 100;
        replyLine("HINT", "percentDone %d", 100);
        theLog.write(5, String::tmp + "Fixating speed = " + medium.writeSpeed + (medium.erasable ? ", RW" : "") +
                            (medium.blocksCurrent == medium.blocksTotal ? ", first session" : "") +
                            ", estimated = " + parser.fixationEstimate);
      }
    } while (cdrecord.hasBufferedLine());
    theLog.channel("imageOTF", "cdrecord %d", count);
  }

  int result = cdrecord.getResult();
  if (mkisofs) {
    // cdrecord took exactly the announced size, so mkisofs is done or about
    // to be; after a failure it may wait for a reader for ever.
    if (result == 0) {
      try {
        while (mkisofsOpen && mkisofs->readLine(30)) {
        }
      } catch (const Exception& e) {
        theLog.write(2, String::tmp + "mkisofs after cdrecord: " + e.message);
      }
    }
    int made = mkisofs->terminate();
    if (made != 0) theLog.write(2, String::tmp + "result of mkisofs = " + made);
  }
  if (result != 0) {
    theLog.write(2, String::tmp + "result of cdrecord = " + result);
    steps::throwCdrecordError(parser);
  }
  steps::requireWritten(parser);
  if (medium.singleSession) replyLine("HINT", "CD was closed");
}

void Server::writeCD() {
  try {
    try {
      run_cdrecord2();
    } catch (const Exception& e) {
      if (!e.message.equals("restartWithoutMulti")) throw;
      theLog.write(2, "too little room for a further session: writing a closed disc");
      options.closeCD = 1;
      run_cdrecord2();
    }
  } catch (const Exception& e) {
    if (e.message.contains("perhaps a DVD+RW")) throw Exception("Invalid medium!");
    throw;
  }
}

void Server::releaseImage() {
  if (!config().removeSessions() || config().imageOnTheFly()) return;
  String image = steps::writerConfig().imageFile;
  if (image.isEmpty()) return;
  if (::truncate(image.cString(), 0) != 0)
    theLog.write(2, String::tmp + "cannot empty " + image + ": " + sys::errorText(errno));
}
