#include "recording/StepSupport.h"

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "core/Exception.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/Process.h"
#include "recording/ToolLines.h"
#include "server/Server.h"
#include "store/Session.h"

namespace steps {

int writerIndex() { return writerTable().indexOfCaller(); }

WriterState& writer() { return writerTable().ofCaller(); }

Writer writerConfig() { return config().writer(writerIndex()); }

// The burn job prepared the session on its connection thread before any
// copy worker started; the steps only read the track list. The tools that
// get it read the session's links with the daemon's rights: the links are
// checked again right before.
String firstTrack(Server& server) {
  std::vector<String> paths = tracks(server);
  return paths.empty() ? String() : paths.front();
}

std::vector<String> tracks(Server& server) {
  if (!server.session) return {};
  server.requireLinksInside();
  return server.session->trackPaths();
}

int speed(const Server& server) {
  return server.options.speed > 0 ? static_cast<int>(server.options.speed) : config().getActiveInt("defaultSpeed");
}

bool laserOff(const Server& server) { return server.options.laserOff || !config().laser(); }

bool graceTimeChanged() {
  return config().withItem("gracetime", [](const ConfigItem& item) {
    if (!item.activeValue->instanceOf("Integer") || !item.defaultValue->instanceOf("Integer")) return false;
    return static_cast<const Integer&>(*item.activeValue).value != static_cast<const Integer&>(*item.defaultValue).value;
  });
}

String cut(const String& text, int length) { return text.length() > length ? text.substring(0, length) : text; }

void addCdrecordWriteArgs(Server& server, Process& cdrecord) {
  if (config().getActiveBoolean("useBurnFree") && writer().burnFree.load()) cdrecord.addArg("driveropts=burnfree");
  if (laserOff(server)) cdrecord.addArg("-dummy");
  if (graceTimeChanged()) cdrecord.addArg("gracetime=%d", config().getActiveInt("gracetime"));
  if (!server.options.closeCD) cdrecord.addArg("-multi");
  cdrecord.addArg("speed=%d", speed(server));
  cdrecord.addArg("-v");
}

void sendCapacity(Server& server, const MediumInfo& medium) {
  long long sector = medium.sectorSize;
  long long lead = CdrecordParser::leadBlocks(medium.blocksTotal, medium.blocksCurrent);
  long long usable = medium.blocksRemaining - lead;
  if (usable < 0) usable = 0;
  server.replyLine("HINT", "capacity %lld %lld %lld", medium.blocksTotal * sector / 1024,
                   medium.blocksCurrent * sector / 1024, usable * sector / 1024);
}

void sendTrackProgress(Server& server, const CdrecordParser& parser) {
  int written = parser.mbWritten();
  int total = parser.mbTotalOfAll();
  server.replyLine("HINT", "Track 01: %d of %d", written, total);
  WriterState& w = writer();
  w.percent = progressPercent(written, total);
  w.fifo = parser.fifo;
}

const char* readOrStop(Process& tool, int seconds, const char* timeoutText) {
  try {
    return tool.readLine(seconds);
  } catch (const Exception& e) {
    if (!e.message.equals("timeout")) throw;
    tool.terminate();
    throw Exception(timeoutText);
  }
}

void requireWritten(const CdrecordParser& parser) {
  if (!parser.wrote) throw Exception("cdrecord ended without writing anything");
}

void throwCdrecordError(const CdrecordParser& parser) {
  String text = parser.errorText();
  if (text.isEmpty()) throw Exception("unknown cdrecord error");
  throw Exception(text);
}

}  // namespace steps
