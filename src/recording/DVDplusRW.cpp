// DVDplusRW: the recording connection as the steps see it (JobClient),
// and the medium-type check of setMedium.
#include "recording/ServerPro.h"

#include <string>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/StopRequest.h"
#include "queues/JobRegistry.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "recording/DvdWriting.h"
#include "recording/MediumInspection.h"
#include "store/Session.h"

void DVDplusRW::checkMediumType(const char* medium) {
  std::string name = medium ? medium : "";
  if (!config().getActiveBoolean(key::DVDSupport)) throw Exception(String::tmp + name + " support disabled!");
  std::string supported = config().supportedMedia().str() + " ";
  if (supported.find(name + " ") == std::string::npos)
    throw Exception(String::tmp + "No " + name + " writer available!");
}

Job DVDplusRW::jobOn(int writerIndex) {
  Job job(*this, options, writerIndex, connectionNo, trayReload);
  job.readerIndex = readerIndex;
  job.jobStart = burnStartTime;
  job.user = userId;
  return job;
}

void DVDplusRW::writerReserved(Job& job) {
  // Before the client hears of it: whoever it tells must not see the
  // reservation without its holder.
  job.writer.ownerConnection.store(connectionNo);
  job.writer.setOwnerLabel(String::tmp + clientHost + "@" + peerName);
  job.writer.state.store(kReserved);
  // Only the connection thread answers the client; a helper's reservation
  // leaves the command's reply and the reply switch alone.
  if (onConnectionThread()) {
    if (options.burnOffline)
      replyOK("burning offline");
    else
      replyLine("HINT", "writer reserved");
    noReplies.store(options.burnOffline);
  }
}

bool DVDplusRW::mediumWaitRound(Job& job, int seconds) {
  WaitAnswer answer = WaitAnswer::kNone;
  if (options.burnOffline) {
    if (StopRequest::sleepFor(seconds * 1000)) answer = WaitAnswer::kCancel;
    // Nobody reads the client now; a cancel comes from elsewhere.
    else if (jobs().cancelRequested(connectionNo))
      return true;
  } else if (onConnectionThread()) {
    // A second at a time, so that a stop ends the wait soon.
    bool input = false;
    for (int i = 0; i < seconds && !input && !StopRequest::requested(); ++i) input = waitReadable(inStream, 1) > 0;
    answer = filterCancel(input, job.writerIndex);
  } else {
    // A helper cannot read the client; it takes commands forwarded to
    // its writer and notices a cancel of the whole job.
    for (int i = 0; i < seconds && !jobCancelled(connectionNo) && !StopRequest::sleepFor(1000); ++i) {
    }
    answer = filterCancel(false, job.writerIndex);
  }
  if (answer == WaitAnswer::kAccepted) inspection::load(job);  // close the tray for the medium now accepted
  return answer == WaitAnswer::kCancel;
}

String DVDplusRW::sessionPath() const { return session ? session->path() : String(); }

std::vector<String> DVDplusRW::tracks() {
  if (!session) return {};
  requireLinksInside();
  return session->trackPaths();
}

void DVDplusRW::readTOC(Job& job) { inspection::readTOC(job); }

bool DVDplusRW::isMediumOK(Job& job) { return inspection::isMediumOK(job); }

void DVDplusRW::run_cdrecordBlank(Job& job, const char* mode) { dvd::blank(job, mode); }

void DVDplusRW::writeDVD(Job& job) { dvd::write(job); }
