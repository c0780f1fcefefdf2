/*
 * Runs cdrecord or cdrdao to blank a disc or copy one from the reading drive. Each step resets the
 * writer's public state, builds the command line, starts the tool under watch and then turns its
 * output into client replies and progress figures. The exit status is judged only after the output
 * has ended, and a failure leaves as an exception. The writer's state is not put back here; that
 * is left to the caller.
 */
#include "recording/Blanking.h"

#include <cstring>
#include <ctime>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/Cdrdao.h"
#include "recording/Cdrecord.h"
#include "recording/Job.h"
#include "recording/StepSupport.h"
#include "recording/ToolLines.h"
#include "recording/ToolWatch.h"
#include "server/Options.h"

namespace {

// Compares only the length of text, so whatever follows the prefix is ignored; a line shorter than
// the prefix doesn't match.
bool beginsWith(const char* line, const char* text) { return std::strncmp(line, text, std::strlen(text)) == 0; }

}  // namespace

namespace blanking {

void run_cdrecordBlank(Job& job, const char* mode) {
  WriterState& w = job.writer;
  MediumInfo& medium = job.medium;
  // Zeroed before the state changes, so that a status reader doesn't see the new step with the
  // percentage of the last one.
  w.percent = 0;
  w.state = kBlanking;
  medium.stepStart = std::time(nullptr);
  theLog.write(4, "Server::run_cdrecordBlank");

  Cdrecord cdrecord(job.writerIndex, &medium);
  cdrecord.addArg("blank=%s", mode ? mode : "");
  if (steps::graceTimeChanged()) cdrecord.addArg("gracetime=%d", config().getActiveInt(key::gracetime));
  cdrecord.addArg("speed=%d", steps::speed(job));
  cdrecord.addArg("-v");
  cdrecord.logArgs();
  cdrecord.setOutputLog(job.client.nextToolLogName().cString());
  cdrecord.start();
  steps::watchTool(job, cdrecord, "cdrecord");
  // Blanking prints nothing until it is done.
  steps::silentPhase(cdrecord, blankingSeconds(mode, medium.writeSpeed, medium.blocksTotal));
  // Taken after the tool has started, so the estimate below doesn't count the time spent on
  // preparing it.
  time_t start = std::time(nullptr);

  // Unlike the copy loops, this one also wakes without a line, which is when the estimated
  // percentage is sent; real output is passed on as it comes.
  for (ToolLine next; (next = cdrecord.nextLine(1)).kind != ToolLine::kEnd;) {
    if (next.kind == ToolLine::kLine) {
      job.reply("CDRECORD", "%s", next.text);
      continue;
    }
    // Blanking prints nothing until it is done: show an estimate.
    double percent = blankingPercent(mode, std::time(nullptr) - start, medium.writeSpeed, medium.blocksTotal);
    job.reply("HINT", "%s %f", "percentDone", percent);
    w.percent = static_cast<int>(percent);
  }
  if (cdrecord.getResult() != 0) steps::throwCdrecordError(cdrecord.parser());
  job.reply("HINT", "percentDone %d", 100);
  w.percent = 100;
  // Reached only after a successful run; a failed one leaves the earlier knowledge of the medium
  // as it was.
  medium.blank = 1;
}

}  // namespace blanking

namespace copying {

void run_cdrecordCopy(Job& job) {
  time_t start = std::time(nullptr);
  WriterState& w = job.writer;
  MediumInfo& medium = job.medium;
  w.percent = 0;
  w.state = kWriting;
  medium.stepStart = start;
  theLog.write(4, "Server::run_cdrecordCopy");

  Cdrecord cdrecord(job.writerIndex, &medium);
  // The configured words come first and the source device last: cdrecord takes options before the
  // track, and -isosize applies to the track that follows it.
  cdrecord.addWords(config().getActiveValue(key::cdrecordArgs));
  steps::addCdrecordWriteArgs(job, cdrecord);
  cdrecord.addArg("-isosize");
  cdrecord.addArg(config().writer(job.readerIndex).rawDevice);
  cdrecord.logArgs();
  cdrecord.setOutputLog(job.client.nextToolLogName().cString());
  cdrecord.start();
  steps::watchTool(job, cdrecord, "cdrecord");

  CdrecordParser& parser = cdrecord.parser();
  while (const char* line = cdrecord.readLine()) {
    job.reply("CDRECORD", "%s", line);
    if (parser.lineKind == CdrecordParser::kBlockCounts) steps::sendCapacity(job);
    if (parser.lineKind == CdrecordParser::kProgress) steps::sendTrackProgress(job, parser);
    // cdrecord has finished the data and now closes the disc without further progress lines, so
    // the percentage starts again from 0 under its own state.
    if (beginsWith(line, "Fixating...")) {
      steps::silentPhase(cdrecord);
      w.percent = 0;
      w.state = kFixating;
      job.reply("HINT", "fixating");
    }
  }
  if (cdrecord.getResult() != 0) steps::throwCdrecordError(parser);
  // An exit status of 0 isn't enough: what the parser gathered from the output is checked as well.
  steps::requireWritten(parser);
  theLog.write(4, String::tmp + "Server::run_cdrecordCopy done in " + (std::time(nullptr) - start) + " s");
  if (medium.singleSession) job.reply("HINT", "CD was closed");
}

void run_cdrdaoCopy(Job& job) {
  time_t start = std::time(nullptr);
  WriterState& w = job.writer;
  MediumInfo& medium = job.medium;
  // Shown as full until the first progress line brings cdrdao's own buffer figure.
  w.fifo = 100;
  w.percent = 0;
  w.state = kWriting;
  medium.stepStart = start;
  theLog.write(4, "Server::run_cdrdaoCopy");

  Cdrdao cdrdao(&medium);
  cdrdao.addArg("copy");
  // Skips cdrdao's pause before writing, which would only delay an unattended run.
  cdrdao.addArg("-n");
  cdrdao.addArg("--on-the-fly");
  cdrdao.addWords(config().getActiveValue(key::cdrdaoArgs));
  if (steps::laserOff(job.options)) cdrdao.addArg("--simulate");
  cdrdao.addArg("--speed");
  cdrdao.addArg("%d", steps::speed(job));
  cdrdao.addArg("-v");
  cdrdao.addArg("2");
  // The source is the job's reading drive and --device the writer it holds; swapping them would
  // write to the master's drive.
  cdrdao.addArg("--source-device");
  cdrdao.addArg(config().writer(job.readerIndex).device);
  cdrdao.addArg("--device");
  cdrdao.addArg(job.drive().device);
  cdrdao.logArgs();
  cdrdao.setOutputLog(job.client.nextToolLogName().cString());
  cdrdao.start();
  steps::watchTool(job, cdrdao, "cdrdao");

  CdrdaoParser& parser = cdrdao.parser();
  while (const char* line = cdrdao.readLine()) {
    job.reply("CDRECORD", "%s", line);
    // Other lines carry no new figures, so the percentage and buffer level keep their last values.
    if (parser.lineKind != CdrdaoParser::kProgress) continue;
    job.reply("HINT", "Track 01: %d of %d", parser.mbWritten, parser.mbTotal);
    w.percent = progressPercent(parser.mbWritten, parser.mbTotal);
    w.fifo = parser.buffer;
  }
  // A copy that cdrdao gave up on must not pass for a finished disc.
  int result = cdrdao.getResult();
  theLog.write(4, String::tmp + "Server::run_cdrdaoCopy result " + result + " after " + (std::time(nullptr) - start) +
                      " s");
  if (result != 0) throw Exception(String(parser.failureText()));
  // cdrdao that ends well has said how much it wrote.
  if (parser.mbTotal == 0 && !parser.finished) throw Exception("cdrdao ended without copying anything");
}

}  // namespace copying
