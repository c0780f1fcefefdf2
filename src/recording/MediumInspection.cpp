// What is in the caller's writer: a disc at all, its ATIP, where a further
// session would start, its table of contents and the preparer of its last
// session; and the tray. Each question is one short cdrecord (or
// ARDverify) run whose findings go into the writer's medium info.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/MediumReport.h"
#include "recording/Process.h"
#include "server/Server.h"

namespace {

const char* const kNoDisc = "Server::noDisc()";

// Moving a tray is only done for a writer the caller holds: a thread that
// holds none must not open or close a drive another job is burning on.
int heldWriter() { return writerTable().indexHeldByCaller(); }

void trayCommand(int index, const char* command) {
  Cdrecord cdrecord(index, nullptr);
  cdrecord.addArg("%s", command);
  cdrecord.run();
}

}  // namespace

int Server::noDisc(bool openTray) {
  int index = myWriterIndex();
  for (int round = 0; round < 20; ++round) {
    Cdrecord cdrecord(index, nullptr);
    cdrecord.addArg("-inq");
    cdrecord.addArg("-V");
    int result = cdrecord.run();
    theLog.channel(kNoDisc, "1 %d", result);
    if (result == 0 && cdrecord.testUnitReadyCompleted()) return 0;
    theLog.channel(kNoDisc, "2");
    if (cdrecord.testUnitReadyMediumNotPresent() && cdrecord.trayClosed()) {
      if (round == 0) {
        theLog.channel(kNoDisc, "5");
        ::sleep(1);
        continue;
      }
      if (openTray) eject();
    }
    theLog.channel(kNoDisc, "3");
    if (!cdrecord.testUnitReadyBecomingReady()) return 1;
    theLog.channel(kNoDisc, "4");
    ::sleep(2);
  }
  return 1;
}

void Server::atipQuery() {
  Cdrecord cdrecord(myWriterIndex(), &myMedium());
  cdrecord.addArg("-atip");
  cdrecord.setOutputLog(nextToolLogName().cString());
  cdrecord.logArgs();
  cdrecord.run();
}

void Server::msinfoQuery() {
  Cdrecord cdrecord(myWriterIndex(), nullptr);
  cdrecord.addArg("-msinfo");
  cdrecord.setOutputLog(nextToolLogName().cString());
  cdrecord.logArgs();
  cdrecord.start();
  // The numbers come on a line of their own, but not always first: wodim
  // warns about pseudo-SCSI addresses before anything else.
  MsinfoParser parser;
  while (const char* line = cdrecord.readLine()) parser.parse(line);
  int result = cdrecord.getResult();
  MediumInfo& medium = myMedium();
  long long start = 0;
  long long next = 0;
  if (parser.found) {
    start = parser.sessionStart;
    next = parser.nextWritable;
    if (next < start) throw Exception("invalid session offset");
  } else if (!parser.noSession || medium.blank == 0) {
    // A disc with sessions whose numbers are unknown must not get a
    // session for block 0: that hides or spoils what it holds.
    std::string why = !parser.failure.text().empty() ? parser.failure.text()
                      : parser.lines == 0 ? "cdrecord printed nothing"
                                          : "no numbers, exit status " + std::to_string(result);
    throw Exception(String::tmp + "cannot read the multi-session information of the disc: " + why);
  }
  medium.sessionStart = start;
  medium.nextWritable = next;
  replyLine("HINT", "msinfo %lld %lld", start * 2, next * 2);
}

void Server::readTOC() {
  theLog.write(5, "Server::readTOC() start");
  int index = myWriterIndex();
  WriterState& writer = writerTable().at(index);
  Cdrecord cdrecord(index, &writer.medium);
  cdrecord.addArg("-toc");
  cdrecord.setOutputLog(nextToolLogName().cString());
  cdrecord.logArgs();
  cdrecord.start();
  bool blank = true;
  while (const char* text = cdrecord.readLine()) {
    if (std::strncmp(text, "track:", 6) == 0)
      blank = false;
    else if (std::strncmp(text, "Driver flags", 12) == 0)
      writer.burnFree.store(std::strstr(text + 1, "BURNFREE") != nullptr);
  }
  cdrecord.getResult();
  writer.medium.blank = blank ? 1 : 0;
  theLog.write(5, String::tmp + "Server::readTOC() isBlank = " + writer.medium.blank);
}

void Server::readISOHeader() {
  theLog.write(5, "Server::readISOHeader() start");
  int index = myWriterIndex();
  MediumInfo& medium = myMedium();
  Process verifier(config().getProgramPath("verify"));
  verifier.addArg("-readISOHeader");
  verifier.addArg("%lld", medium.sessionStart > 0 ? medium.sessionStart : 0);
  verifier.addArg(config().writer(index).rawDevice);
  verifier.logArgs();
  verifier.setOutputLog(nextToolLogName().cString());
  verifier.start();
  static const char kPreparer[] = "preparer ID = ";
  while (const char* text = verifier.readLine()) {
    if (std::strncmp(text, kPreparer, sizeof kPreparer - 1) == 0) medium.preparer = text + sizeof kPreparer - 1;
  }
  verifier.getResult();
  theLog.write(5, "Server::readISOHeader() end");
}

bool Server::isMediumOK() {
  theLog.write(5, "Server::isMediumOK()");
  // Without medium user IDs this option is what demands a blank medium.
  if (!options.rejectWithoutUserID) return true;
  readTOC();
  if (myMedium().blank == 1) return true;
  theLog.write(5, "not empty -> eject");
  replyLine("HINT", "not empty -> eject");
  eject();
  return false;
}

void Server::eject() {
  int index = heldWriter();
  if (index < 0) {
    theLog.write(3, "Server::eject(): no writer held");
    return;
  }
  try {
    Cdrecord inquiry(index, nullptr);
    inquiry.addArg("-inq");
    inquiry.addArg("-V");
    inquiry.run();
    if (inquiry.noMediumAndTrayOpen()) return;
  } catch (const Exception&) {
    // Not knowing the tray is no reason to leave it closed.
  }
  trayCommand(index, "-eject");
}

void Server::ejectReader() {
  if (readerIndex < 0) return;
  trayCommand(readerIndex, "-eject");
}

void Server::load() {
  int index = heldWriter();
  if (index < 0) {
    theLog.write(3, "Server::load(): no writer held");
    return;
  }
  trayCommand(index, "-load");
}
