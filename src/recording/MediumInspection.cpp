/*
 * Answers single questions about the disc in a job's writer and moves its tray, each time by
 * running cdrecord or the verify program and reading what it prints. The findings are kept in the
 * writer's medium info, where later calls pick them up: msinfoQuery relies on the blank flag,
 * readTOCWithLastSession on the medium type, and readISOHeader on the session start. These must
 * therefore be filled in first. Tray moves on the writer are made only while the job's connection
 * holds it.
 */
#include "recording/MediumInspection.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/Job.h"
#include "recording/MediumReport.h"
#include "server/Options.h"

namespace {

const char* const kNoDisc = "Server::noDisc()";

void trayCommand(int index, const char* command) {
  Cdrecord cdrecord(index, nullptr);
  cdrecord.addArg("%s", command);
  cdrecord.run();
}

// Reads the table of contents into the medium info; with lastSession the
// start of the last track's session as well. True when it lists no track.
bool tableOfContents(Job& job, bool lastSession) {
  MediumInfo& medium = job.medium;
  // Cleared first, so a disc that lists no track leaves -1 and not the start found on an earlier
  // disc.
  if (lastSession) medium.sessionStart = -1;
  Cdrecord cdrecord(job.writerIndex, &medium);
  cdrecord.addArg("-toc");
  cdrecord.setOutputLog(job.client.nextToolLogName().cString());
  cdrecord.logArgs();
  cdrecord.start();
  bool blank = true;
  while (const char* text = cdrecord.readLine()) {
    noteTocLine(text, medium);
    if (std::strncmp(text, "track:", 6) == 0) {
      // Any line that begins with "track:" counts, the lead-out line included.
      blank = false;
      int track = 0;
      long long lba = 0;
      // Each track overwrites the one before, so the last one listed stays: after lba 0 and lba
      // 11702 the start is 11702. The "track:lout" line fails the %d and changes nothing.
      if (lastSession && std::sscanf(text, "track: %d lba: %lld", &track, &lba) == 2) medium.sessionStart = lba;
    } else if (std::strncmp(text, "Driver flags", 12) == 0) {
      job.writer.burnFree.store(std::strstr(text + 1, "BURNFREE") != nullptr);
    }
  }
  // The exit status is not used: a run that lists no track counts as blank, whatever its status.
  cdrecord.getResult();
  return blank;
}

}  // namespace

namespace inspection {

// Polls until the drive reports ready or stops reporting that it is becoming ready. The pauses add
// up to at most 40 seconds (20 rounds of 2), besides the time cdrecord itself takes.
int noDisc(Job& job, bool openTray) {
  int index = job.writerIndex;
  for (int round = 0; round < 20; ++round) {
    Cdrecord cdrecord(index, nullptr);
    cdrecord.addArg("-inq");
    cdrecord.addArg("-V");
    int result = cdrecord.run();
    theLog.channel(kNoDisc, "1 %d", result);
    if (result == 0 && cdrecord.testUnitReadyCompleted()) return 0;
    theLog.channel(kNoDisc, "2");
    if (cdrecord.testUnitReadyMediumNotPresent() && cdrecord.trayClosed()) {
      // A closed tray that seems empty gets one more look after a second, before it is believed
      // and opened.
      if (round == 0) {
        theLog.channel(kNoDisc, "5");
        ::sleep(1);
        continue;
      }
      if (openTray) eject(job);
    }
    theLog.channel(kNoDisc, "3");
    // Neither ready nor becoming ready means waiting will not help. This also ends the call after
    // an eject, since the answers are still those of the inquiry made before it.
    if (!cdrecord.testUnitReadyBecomingReady()) return 1;
    theLog.channel(kNoDisc, "4");
    ::sleep(2);
  }
  return 1;
}

void atipQuery(Job& job) {
  Cdrecord cdrecord(job.writerIndex, &job.medium);
  cdrecord.addArg("-atip");
  cdrecord.setOutputLog(job.client.nextToolLogName().cString());
  cdrecord.logArgs();
  cdrecord.run();
}

// Finds where the next session goes. The blank flag must be known before this call, because it
// decides whether missing numbers are acceptable.
void msinfoQuery(Job& job) {
  Cdrecord cdrecord(job.writerIndex, nullptr);
  cdrecord.addArg("-msinfo");
  cdrecord.setOutputLog(job.client.nextToolLogName().cString());
  cdrecord.logArgs();
  cdrecord.start();
  // The numbers come on a line of their own, but not always first: wodim
  // warns about pseudo-SCSI addresses before anything else.
  MsinfoParser parser;
  while (const char* line = cdrecord.readLine()) parser.parse(line);
  int result = cdrecord.getResult();
  MediumInfo& medium = job.medium;
  long long start = 0;
  long long next = 0;
  // Without numbers the offsets stay 0 and 0 only if cdrecord said there is no session and the
  // disc is not known to be written (blank 0); any other case throws.
  if (parser.found) {
    start = parser.sessionStart;
    next = parser.nextWritable;
    if (next < start) throw Exception("invalid session offset");
  } else if (!parser.noSession || medium.blank == 0) {
    // A disc with sessions whose numbers are unknown must not get a
    // session for block 0: that hides or spoils what it holds.
    std::string why = !parser.failure.text().empty() ? parser.failure.text()
                      : parser.lines == 0            ? "cdrecord printed nothing"
                                                     : "no numbers, exit status " + std::to_string(result);
    throw Exception(String::tmp + "cannot read the multi-session information of the disc: " + why);
  }
  // Stored only after all checks, so a throw leaves the earlier offsets untouched.
  medium.sessionStart = start;
  medium.nextWritable = next;
  // Blocks hold 2 KB, hence the factor: 11702 and 15000 are sent as 23404 and 30000.
  job.reply("HINT", "msinfo %lld %lld", start * 2, next * 2);
}

void readTOC(Job& job) {
  theLog.write(5, "Server::readTOC() start");
  job.medium.blank = tableOfContents(job, false) ? 1 : 0;
  theLog.write(5, String::tmp + "Server::readTOC() isBlank = " + job.medium.blank);
}

void readTOCWithLastSession(Job& job) {
  theLog.write(5, "ServerPro::readTOC() start");
  bool blank = tableOfContents(job, true);
  // The log line below shows the table's answer, which for a DVD can differ from the flag kept
  // here.
  if (!job.medium.mediumType.startsWith("DVD")) job.medium.blank = blank ? 1 : 0;
  theLog.write(5, String::tmp + "ServerPro::readTOC() isBlank = " + (blank ? 1 : 0));
}

void readISOHeader(Job& job) {
  theLog.write(5, "Server::readISOHeader() start");
  int index = job.writerIndex;
  MediumInfo& medium = job.medium;
  Process verifier(config().getProgramPath("verify"));
  verifier.addArg("-readISOHeader");
  // A start of -1 (no track listed) is turned into block 0, the beginning of the disc.
  verifier.addArg("%lld", medium.sessionStart > 0 ? medium.sessionStart : 0);
  verifier.addArg(config().writer(index).rawDevice);
  verifier.logArgs();
  verifier.setOutputLog(job.client.nextToolLogName().cString());
  verifier.start();
  static const char kPreparer[] = "preparer ID = ";
  while (const char* text = verifier.readLine()) {
    // If several lines match, the last one wins; if none does, the preparer noted earlier remains.
    if (std::strncmp(text, kPreparer, sizeof kPreparer - 1) == 0) medium.preparer = text + sizeof kPreparer - 1;
  }
  verifier.getResult();
  theLog.write(5, "Server::readISOHeader() end");
}

bool isMediumOK(Job& job) {
  theLog.write(5, "Server::isMediumOK()");
  // Without medium user IDs this option is what demands a blank medium.
  if (!job.options.rejectWithoutUserID) return true;
  // Goes through the client, so the connection's own variant of readTOC sets the flag tested next.
  job.client.readTOC(job);
  if (job.medium.blank == 1) return true;
  theLog.write(5, "not empty -> eject");
  job.reply("HINT", "not empty -> eject");
  eject(job);
  return false;
}

void eject(Job& job) {
  if (!job.holdsWriter()) {
    theLog.write(3, "Server::eject(): no writer held");
    return;
  }
  int index = job.writerIndex;
  // Lives until the function returns, so the step covers the inquiry as well as the eject.
  WriterState::Step ejecting(job.writer, kEjecting);
  try {
    Cdrecord inquiry(index, nullptr);
    inquiry.addArg("-inq");
    inquiry.addArg("-V");
    inquiry.run();
    // cdrecord is not asked to eject when the tray is already open and empty.
    if (inquiry.noMediumAndTrayOpen()) return;
  } catch (const Exception&) {
    // Not knowing the tray is no reason to leave it closed.
  }
  trayCommand(index, "-eject");
}

void ejectReader(Job& job) {
  // Only a copy has a reading drive. It is not the job's writer, so holdsWriter() has no say here.
  if (job.readerIndex < 0) return;
  trayCommand(job.readerIndex, "-eject");
}

void load(Job& job) {
  if (!job.holdsWriter()) {
    theLog.write(3, "Server::load(): no writer held");
    return;
  }
  trayCommand(job.writerIndex, "-load");
}

}  // namespace inspection
