#include "recording/CdWriting.h"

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
#include "recording/Job.h"
#include "recording/MediumInspection.h"
#include "recording/StepSupport.h"
#include "recording/ToolLines.h"
#include "recording/ToolWatch.h"
#include "server/Options.h"

namespace {

// mkisofs reports its progress every few seconds; two minutes of silence
// mean it hangs.
constexpr int kMkisofsTimeout = 120;
// Near the top of the real-time range (1..99), below the kernel's own
// threads.
constexpr int kRealTimePriority = 97;
// A megabyte of pipe between mkisofs and cdrecord (the default is 64 KiB).
constexpr int kPipeSize = 1 << 20;
// A CD track lasts at least four seconds (300 sectors); a shorter image is
// padded, to 512 sectors.
constexpr long long kShortestTrack = 512;
// cdrecord silent for an hour while writing, or for ten minutes in a
// fixation, hangs (the watchdog, recording/ToolWatch.h, is usually first).
constexpr int kSilentWriteSeconds = 3600;
constexpr int kSilentFixationSeconds = 600;
// How long mkisofs may take to end once cdrecord has all of the image.
constexpr int kFeedEndSeconds = 30;

bool beginsWith(const char* line, const char* text) { return std::strncmp(line, text, std::strlen(text)) == 0; }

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
  if (helper.run() != 0) theLog.write(2, String::tmp + "Cannot set mkisofs scheduler to RR " + kRealTimePriority);
}

// The tracks for cdrecord: the image (from a file, or on the fly from
// standard input with its announced size), the audio tracks, or the
// session's image files.
void addTrackArgs(Job& job, Cdrecord& cdrecord, const std::vector<String>& tracks, bool onTheFly) {
  String first = tracks.empty() ? String() : tracks.front();
  if (!first.isEmpty() && isDirectory(first.str())) {
    if (onTheFly) {
      long long size = job.medium.imageSize;
      cdrecord.addArg("tsize=%llds", size);
      cdrecord.addArg("-waiti");
      if (kShortestTrack - size > 0) cdrecord.addArg("padsize=%llds", kShortestTrack - size);
      cdrecord.addArg("-data");
      cdrecord.addArg("-");
    } else {
      cdrecord.addArg("-data");
      cdrecord.addArg(job.drive().imageFile);
    }
  } else if (first.contains(".wav")) {
    cdrecord.addArg("-pad");
    if (job.options.DAO) cdrecord.addArg("-dao");
    for (const String& t : tracks) cdrecord.addArg(t);
  } else {
    cdrecord.addArg("-data");
    for (const String& t : tracks) cdrecord.addArg(t);
  }
}

// mkisofs started for the image on the fly, its standard output wired to
// cdrecord's standard input.
std::unique_ptr<Process> startImageFeed(Job& job, Cdrecord& cdrecord) {
  auto mkisofs = std::make_unique<Process>(config().getProgramPath("mkisofs"));
  cdwriting::startMkisofs(job, *mkisofs, true);
  raisePriority(mkisofs->pid());
  // A larger pipe lets mkisofs run ahead: fewer switches between the two
  // tools. The default size works too.
  (void)::fcntl(mkisofs->stdoutFd(), F_SETPIPE_SZ, kPipeSize);
  int input = ::fcntl(mkisofs->stdoutFd(), F_DUPFD_CLOEXEC, 0);
  if (input < 0) throw Exception("cannot connect mkisofs to cdrecord");
  cdrecord.setInputFd(input);
  return mkisofs;
}

// What one cdrecord line means for the client and the writer's state.
void onCdrecordLine(Job& job, const CdrecordParser& parser, const char* line) {
  WriterState& w = job.writer;
  const MediumInfo& medium = job.medium;
  job.reply("CDRECORD", "%s", line);
  if (parser.lineKind == CdrecordParser::kBlockCounts) steps::sendCapacity(job);
  if (parser.lineKind == CdrecordParser::kProgress) steps::sendTrackProgress(job, parser);
  if (beginsWith(line, "Fixating...")) {
    w.fifo = 100;
    w.percent = 0;
    w.state = kFixating;
    job.reply("HINT", "fixating");
  } else if (beginsWith(line, "Fixating time:") && !parser.fixationFailed) {
    w.percent = 100;
    job.reply("HINT", "percentDone %d", 100);
    theLog.write(5, String::tmp + "Fixating speed = " + medium.writeSpeed + (medium.erasable ? ", RW" : "") +
                        (medium.blocksCurrent == medium.blocksTotal ? ", first session" : "") +
                        ", estimated = " + parser.fixationEstimate);
  }
}

// One more silent second of the fixation: its estimated progress.
void estimateFixation(Job& job, const CdrecordParser& parser, int silentSeconds) {
  int percent = fixationPercent(silentSeconds, parser.fixationEstimate);
  job.writer.percent = percent;
  job.reply("HINT", "percentDone %d", percent);
  if (percent > 99)
    theLog.write(5, String::tmp + "Fixating percent = " + percent);
  else
    theLog.channel("fixating", "percent = %d", percent);
}

// The lines a tool has ready, each given to take; a line cut short must
// not keep the other tool waiting, so a tool is read for a second at most.
// Returns what ended the round: kLine when the tool has nothing more ready,
// kSilent when a line stays unfinished, kEnd at the end of its output.
template <typename Take>
ToolLine::Kind takeReadyLines(Process& tool, const char* name, Take&& take) {
  int count = 0;
  ToolLine::Kind ended = ToolLine::kLine;
  do {
    ToolLine next = tool.nextLine(1);
    if (next.kind != ToolLine::kLine) {
      ended = next.kind;
      break;
    }
    ++count;
    take(next.text);
  } while (tool.hasBufferedLine());
  theLog.channel("imageOTF", "%s %d", name, count);
  return ended;
}

// Follows cdrecord (and the mkisofs that feeds it) until cdrecord's output
// ends. mkisofsOpen is cleared when mkisofs's output has ended.
void followWrite(Job& job, Cdrecord& cdrecord, Process* mkisofs, bool& mkisofsOpen) {
  const CdrecordParser& parser = cdrecord.parser();
  int silentSeconds = 0;
  int quietSeconds = 0;
  bool fixationBound = false;
  for (bool ended = false; !ended;) {
    bool cdrecordReady = cdrecord.hasBufferedLine();
    bool mkisofsReady = mkisofsOpen && mkisofs->hasBufferedLine();
    if (!cdrecordReady && !mkisofsReady) {
      pollfd fds[2] = {{cdrecord.stdoutFd(), POLLIN, 0}, {mkisofsOpen ? mkisofs->stderrFd() : -1, POLLIN, 0}};
      bool fixating = parser.fixating && job.writer.percent.load() <= 99;
      // A second at a time, so that the watchdog sees a stuck cdrecord.
      int ready = sys::retry([&] { return ::poll(fds, 2, 1000); });
      if (ready < 0) throw Exception(String::tmp + "cdrecord: poll failed: " + sys::errorText(errno));
      if (ready == 0) {
        cdrecord.checkProgress();
        if (!fixating) {
          if (++quietSeconds >= kSilentWriteSeconds) throw Exception("cdrecord timeout");
          continue;
        }
        // Fixation prints nothing for a long while: estimate its progress.
        if (++silentSeconds > kSilentFixationSeconds) throw Exception("cdrecord timeout");
        estimateFixation(job, parser, silentSeconds);
        continue;
      }
      quietSeconds = 0;
      cdrecordReady = fds[0].revents != 0;
      mkisofsReady = fds[1].revents != 0;
    }
    if (mkisofsReady) mkisofsOpen = takeReadyLines(*mkisofs, "mkisofs", [](const char*) {}) != ToolLine::kEnd;
    if (cdrecordReady)
      ended = takeReadyLines(cdrecord, "cdrecord", [&](const char* line) { onCdrecordLine(job, parser, line); }) ==
              ToolLine::kEnd;
    if (parser.fixating && !fixationBound) {
      steps::silentPhase(cdrecord);
      fixationBound = true;
    }
  }
}

// After cdrecord: mkisofs is collected. cdrecord took exactly the announced
// size, so after a success mkisofs is done or about to be; after a
// failure it may wait for a reader for ever.
void endImageFeed(Process& mkisofs, bool open, int cdrecordResult) {
  if (cdrecordResult == 0 && open) {
    ToolLine next;
    while ((next = mkisofs.nextLine(kFeedEndSeconds)).kind == ToolLine::kLine) {
    }
    if (next.kind == ToolLine::kSilent) theLog.write(2, "mkisofs after cdrecord: timeout");
  }
  int made = mkisofs.terminate();
  if (made != 0) theLog.write(2, String::tmp + "result of mkisofs = " + made);
}

}  // namespace

namespace cdwriting {

void run_mkisofs(Job& job) {
  String path = steps::requireSession(job);
  WriterState& w = job.writer;
  w.percent = 0;
  w.state = kMakingImage;
  theLog.write(2, String::tmp + "Server::run_mkisofs " + path);

  bool onTheFly = config().imageOnTheFly();
  Process mkisofs(config().getProgramPath("mkisofs"));
  if (onTheFly) mkisofs.addArg("-print-size");
  startMkisofs(job, mkisofs, onTheFly);
  steps::watchTool(job, mkisofs, "mkisofs");

  while (const char* line = mkisofs.readLineOrStop(kMkisofsTimeout, "mkisofs timeout")) {
    job.reply("MKISOFS", "%s", line);
    MkisofsLine m = parseMkisofsLine(line);
    switch (m.kind) {
      case MkisofsLine::kScheduled: w.medium.imageSize = m.extents; break;
      case MkisofsLine::kExtentsWritten:
        w.medium.writtenKBytes = 2 * m.extents;
        theLog.write(3, String::tmp + "mkisofs extentsWritten = " + w.medium.writtenKBytes / 1024 + " MB");
        break;
      case MkisofsLine::kKBytes: job.reply("HINT", "KByte %lld", 2 * m.extents); break;
      case MkisofsLine::kPercent:
        job.reply("HINT", "%s %f", "percentDone", m.percent);
        w.percent = static_cast<int>(m.percent);
        break;
      case MkisofsLine::kOther: break;
    }
  }
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
}

void startMkisofs(Job& job, Process& mkisofs, bool onTheFly) {
  steps::requireSession(job);
  Options& options = job.options;
  MediumInfo& medium = job.medium;
  Writer writer = job.drive();
  bool cdr = medium.mediumType.startsWith("CD-R");
  bool known = medium.sessionStart >= 0 && medium.nextWritable >= 0;
  if (!known && medium.blank != 1 && cdr) inspection::msinfoQuery(job);

  mkisofs.setOutputLog(job.client.nextToolLogName().cString());
  mkisofs.addWords(config().getActiveValue(key::mkisofsArgs));
  String track = steps::firstTrack(job);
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
  String volumeId = options.volumeID.isEmpty() ? defaultVolumeId(std::time(nullptr), options.HFS)
                                               : options.volumeID.get();
  mkisofs.addArg(steps::cut(volumeId, 32));
  mkisofs.addArg("-p");
  mkisofs.addArg(steps::cut(job.client.decoratePreparer(String::tmp + "ARDserver" + " Pro " + ARD_VERSION), 128));
  mkisofs.addArg("-P");
  time_t jobStart = job.jobStart > 0 ? job.jobStart : std::time(nullptr);
  mkisofs.addArg(steps::cut(publisherText(jobStart, job.user, config().organization()), 128));
  if (medium.nextWritable > 0 && cdr) {
    mkisofs.addArg("-C");
    mkisofs.addArg("%lld,%lld", medium.sessionStart, medium.nextWritable);
    // Importing the earlier sessions makes their files part of the new one.
    if (!options.blankTOC && !options.hideContents) {
      mkisofs.addArg("-M");
      mkisofs.addArg(writer.device);
    }
  }
  std::string defaults = withoutTrailingSlash(config().getActiveValue(key::defaultFilesDir).str());
  if (!defaults.empty() && isDirectory(defaults)) mkisofs.addArg(String(defaults));
  mkisofs.addArg(".");
  mkisofs.logArgs();
  mkisofs.start(track.cString(), onTheFly && cdr);
}

void run_cdrecord2(Job& job) {
  steps::requireSession(job);
  WriterState& w = job.writer;
  MediumInfo& medium = job.medium;
  w.fifo = 100;
  w.percent = 0;
  w.state = kWriting;
  medium.stepStart = std::time(nullptr);  // the statistics time the writing
  theLog.write(4, "Server::run_cdrecord2");

  Cdrecord cdrecord(job.writerIndex, &medium);
  CdrecordParser& parser = cdrecord.parser();
  cdrecord.addWords(config().getActiveValue(key::cdrecordArgs));
  if (job.options.overburn) {
    cdrecord.addWords(config().getActiveValue(key::overburnSupportArgs));
    parser.overburnAllowed = true;
  }
  steps::addCdrecordWriteArgs(job, cdrecord);
  std::vector<String> tracks = steps::tracks(job);
  String first = tracks.empty() ? String() : tracks.front();
  bool onTheFly = !first.isEmpty() && isDirectory(first.str()) && config().imageOnTheFly();
  addTrackArgs(job, cdrecord, tracks, onTheFly);

  std::unique_ptr<Process> mkisofs;
  if (onTheFly) mkisofs = startImageFeed(job, cdrecord);
  cdrecord.logArgs();
  cdrecord.setOutputLog(job.client.nextToolLogName().cString());
  cdrecord.start();
  steps::watchTool(job, cdrecord, "cdrecord");

  bool mkisofsOpen = mkisofs != nullptr;
  followWrite(job, cdrecord, mkisofs.get(), mkisofsOpen);
  int result = cdrecord.getResult();
  if (mkisofs) endImageFeed(*mkisofs, mkisofsOpen, result);
  if (result != 0) {
    theLog.write(2, String::tmp + "result of cdrecord = " + result);
    steps::throwCdrecordError(parser);
  }
  steps::requireWritten(parser);
  if (medium.singleSession) job.reply("HINT", "CD was closed");
}

void writeCD(Job& job) {
  try {
    try {
      run_cdrecord2(job);
    } catch (const CdrecordStopped& e) {
      if (e.why != CdrecordParser::Stop::kRestartWithoutMulti) throw;
      theLog.write(2, "too little room for a further session: writing a closed disc");
      job.options.closeCD = 1;
      run_cdrecord2(job);
    }
  } catch (const CdrecordFailed& e) {
    if (e.dvdPlusRw) throw Exception("Invalid medium!");
    throw;
  }
}

void releaseImage(Job& job) {
  if (!config().removeSessions() || config().imageOnTheFly()) return;
  String image = job.drive().imageFile;
  if (image.isEmpty()) return;
  if (::truncate(image.cString(), 0) != 0)
    theLog.write(2, String::tmp + "cannot empty " + image + ": " + sys::errorText(errno));
}

}  // namespace cdwriting
