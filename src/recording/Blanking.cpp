// Erasing a rewritable CD, and copying a CD from a reading drive with
// cdrecord (data discs) or cdrdao (any disc).
#include <cstring>
#include <ctime>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/Cdrdao.h"
#include "recording/Cdrecord.h"
#include "recording/StepSupport.h"
#include "recording/ToolLines.h"
#include "server/Server.h"

namespace {

bool beginsWith(const char* line, const char* text) { return std::strncmp(line, text, std::strlen(text)) == 0; }

}  // namespace

void Server::run_cdrecordBlank(const char* mode) {
  WriterState& w = steps::writer();
  MediumInfo& medium = w.medium;
  w.percent = 0;
  w.state = kBlanking;
  medium.stepStart = std::time(nullptr);
  theLog.write(4, "Server::run_cdrecordBlank");

  Cdrecord cdrecord(steps::writerIndex(), &medium);
  cdrecord.addArg("blank=%s", mode ? mode : "");
  if (steps::graceTimeChanged()) cdrecord.addArg("gracetime=%d", config().getActiveInt("gracetime"));
  cdrecord.addArg("speed=%d", steps::speed(*this));
  cdrecord.addArg("-v");
  cdrecord.logArgs();
  cdrecord.setOutputLog(nextToolLogName().cString());
  cdrecord.start();
  time_t start = std::time(nullptr);

  for (;;) {
    const char* line = nullptr;
    try {
      line = cdrecord.readLine(1);
    } catch (const Exception& e) {
      if (!e.message.equals("timeout")) throw;
      // Blanking prints nothing until it is done: show an estimate.
      double percent = blankingPercent(mode, std::time(nullptr) - start, medium.writeSpeed, medium.blocksTotal);
      replyLine("HINT", "%s %f", "percentDone", percent);
      w.percent = static_cast<int>(percent);
      continue;
    }
    if (!line) break;
    replyLine("CDRECORD", "%s", line);
  }
  if (cdrecord.getResult() != 0) steps::throwCdrecordError(cdrecord.parser());
  replyLine("HINT", "percentDone %d", 100);
  w.percent = 100;
  medium.blank = 1;
}

void Server::run_cdrecordCopy() {
  time_t start = std::time(nullptr);
  WriterState& w = steps::writer();
  MediumInfo& medium = w.medium;
  w.percent = 0;
  w.state = kWriting;
  medium.stepStart = start;
  theLog.write(4, "Server::run_cdrecordCopy");

  Cdrecord cdrecord(steps::writerIndex(), &medium);
  cdrecord.addWords(config().getActiveValue("cdrecordArgs"));
  steps::addCdrecordWriteArgs(*this, cdrecord);
  cdrecord.addArg("-isosize");
  cdrecord.addArg(config().writer(readerIndex).rawDevice);
  cdrecord.logArgs();
  cdrecord.setOutputLog(nextToolLogName().cString());
  cdrecord.start();

  CdrecordParser& parser = cdrecord.parser();
  while (const char* line = cdrecord.readLine()) {
    replyLine("CDRECORD", "%s", line);
    if (parser.lineKind == CdrecordParser::kBlockCounts) steps::sendCapacity(*this, medium);
    if (parser.lineKind == CdrecordParser::kProgress) steps::sendTrackProgress(*this, parser);
    if (beginsWith(line, "Fixating...")) {
      w.percent = 0;
      w.state = kFixating;
      replyLine("HINT", "fixating");
    }
  }
  if (cdrecord.getResult() != 0) steps::throwCdrecordError(parser);
  steps::requireWritten(parser);
  theLog.write(4, String::tmp + "Server::run_cdrecordCopy done in " + (std::time(nullptr) - start) + " s");
  if (medium.singleSession) replyLine("HINT", "CD was closed");
}

void Server::run_cdrdaoCopy() {
  time_t start = std::time(nullptr);
  WriterState& w = steps::writer();
  MediumInfo& medium = w.medium;
  w.fifo = 100;
  w.percent = 0;
  w.state = kWriting;
  medium.stepStart = start;
  theLog.write(4, "Server::run_cdrdaoCopy");

  Cdrdao cdrdao(&medium);
  cdrdao.addArg("copy");
  cdrdao.addArg("-n");
  cdrdao.addArg("--on-the-fly");
  cdrdao.addWords(config().getActiveValue("cdrdaoArgs"));
  if (steps::laserOff(*this)) cdrdao.addArg("--simulate");
  cdrdao.addArg("--speed");
  cdrdao.addArg("%d", steps::speed(*this));
  cdrdao.addArg("-v");
  cdrdao.addArg("2");
  cdrdao.addArg("--source-device");
  cdrdao.addArg(config().writer(readerIndex).device);
  cdrdao.addArg("--device");
  cdrdao.addArg(steps::writerConfig().device);
  cdrdao.logArgs();
  cdrdao.setOutputLog(nextToolLogName().cString());
  cdrdao.start();

  CdrdaoParser& parser = cdrdao.parser();
  while (const char* line = cdrdao.readLine()) {
    replyLine("CDRECORD", "%s", line);
    if (parser.lineKind != CdrdaoParser::kProgress) continue;
    replyLine("HINT", "Track 01: %d of %d", parser.mbWritten, parser.mbTotal);
    w.percent = progressPercent(parser.mbWritten, parser.mbTotal);
    w.fifo = parser.buffer;
  }
  // A copy that cdrdao gave up on must not pass for a finished disc.
  int result = cdrdao.getResult();
  theLog.write(4, String::tmp + "Server::run_cdrdaoCopy result " + result + " after " + (std::time(nullptr) - start) + " s");
  if (result != 0) throw Exception(String(parser.failureText()));
  // cdrdao that ends well has said how much it wrote.
  if (parser.mbTotal == 0 && !parser.finished) throw Exception("cdrdao ended without copying anything");
}
