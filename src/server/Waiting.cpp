// What a connection does while one of its commands waits: for a queue
// rank, for a medium, for a long step. The client may answer prompts,
// address another writer's wait ("W<n> ..."), or cancel.
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/StopRequest.h"
#include "core/StringTokenizer.h"
#include "queues/JobRegistry.h"
#include "queues/Queue.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "server/Server.h"

namespace {

std::string firstLineOf(std::string text) {
  size_t cut = text.find_first_of(std::string_view("\0\n\r", 3));
  if (cut != std::string::npos) text.resize(cut);
  return text;
}

}  // namespace

Server::WaitAnswer Server::filterCancel(bool mayRead, int writer) {
  // A cancel asked for from another connection (cancelJob).
  if (jobs().cancelRequested(connectionNo)) return WaitAnswer::kCancel;
  // Every wait ends when the daemon stops; what it waited for never comes.
  if (StopRequest::requested()) return WaitAnswer::kCancel;
  // A worker that holds no writer has no slot of its own: taking writer 0's
  // forwarded command would steal a line meant for that writer's holder.
  int held = writer >= 0 && writer < kMaxWriters ? writer : -1;
  int mySlot = held >= 0 ? held : 0;
  WriterState& slot = writerTable().at(mySlot);
  std::string text = held >= 0 ? slot.takeForwardedCommand(connectionNo).str() : std::string();
  // line and lineReady belong to the connection thread: only a line read
  // here, on that thread, may touch them (a copy worker answering a
  // forwarded prompt must not drop a line the connection still owes).
  bool fromClient = false;
  if (text.empty()) {
    // A helper of a burn job cannot read the client: it learns of the
    // job's cancel from the mark the connection thread sets.
    if (!onConnectionThread()) return jobCancelled(connectionNo) ? WaitAnswer::kCancel : WaitAnswer::kNone;
    if (!mayRead) return WaitAnswer::kNone;
    if (!inStream.readLine(line, 1023)) return WaitAnswer::kCancel;  // the client is gone
    line = firstLineOf(line);
    lineReady = 1;
    text = line;
    fromClient = true;
  }

  StringTokenizer words(text.c_str(), " \t\n");
  const char* command = "";
  try {
    command = words.nextToken();
    if (command[0] == 'W') {
      char* end = nullptr;
      long target = std::strtol(command + 1, &end, 10);
      if (end != command + 1 && *end == '\0' && target >= 0 && target < kMaxWriters && target != mySlot) {
        forwardToWriter(static_cast<int>(target), String(text));
        if (fromClient) lineReady = 0;
        return WaitAnswer::kNone;
      }
      command = words.nextToken();
    }
  } catch (const NoSuchElementException&) {
    return WaitAnswer::kCancel;
  }

  if (::strcasecmp(command, "setBurnOffline") == 0) {
    noReplies = 1;
    options.burnOffline = 1;
    theLog.write(3, "Server::filterCancel: setBurnOffline");
    return WaitAnswer::kNone;
  }
  bool accepted = true;
  if (::strcasecmp(command, "setAcceptEmptyCD") == 0) {
    options.rejectEmptyCD = 0;
    theLog.write(3, "Server::filterCancel: setAcceptEmptyCD");
  } else if (::strcasecmp(command, "setAcceptKey") == 0 || ::strcasecmp(command, "setAcceptKey2") == 0) {
    const char* key = "default";
    try {
      key = words.nextToken();
    } catch (const NoSuchElementException&) {
    }
    options.acceptKey = String(std::string(key).substr(0, 32));
    theLog.write(3, "Server::filterCancel: setAcceptKey2");
  } else if (::strcasecmp(command, "setAcceptMedium") == 0) {
    // A medium record is its holder's alone; without a writer there is no
    // medium found to accept.
    if (held >= 0) options.medium = slot.medium.mediumType;
    theLog.write(3, "Server::filterCancel: setAcceptMedium");
  } else if (::strcasecmp(command, "setAcceptWithoutUserID") == 0) {
    options.rejectWithoutUserID = 0;
    theLog.write(3, "Server::filterCancel: setAcceptWithoutUserID");
  } else {
    accepted = false;
  }
  if (accepted) {
    if (fromClient) lineReady = 0;
    return WaitAnswer::kAccepted;
  }
  return WaitAnswer::kCancel;
}

void Server::forwardToWriter(int writer, const String& text) {
  if (writerTable().at(writer).forwardCommand(text, connectionNo)) return;
  theLog.write(3, String::tmp + "line for writer " + writer + " dropped: not held by this job");
}

bool Server::isCommandCancelled() {
  if (jobs().cancelRequested(connectionNo)) return true;
  if (!onConnectionThread() || !inStream.available(0)) return false;
  if (!inStream.readLine(line, 1023)) return true;  // the client is gone
  line = firstLineOf(line);
  if (line.size() < 7) theLog.write(5, String::tmp + "* isCommandCancelled: <" + line + ">");
  if (line.compare(0, 6, "cancel") == 0) return true;
  lineReady = 1;
  return false;
}

int Server::waitForService(Queue& queue, int allowedRank, int entry) {
  theLog.write(2, String::tmp + "Server::waitForService " + allowedRank);
  int rank = queue.getRank(entry);
  int announced = -1;
  bool cancelled = false;
  while (rank > allowedRank) {
    if (announced < 0 || rank < announced) {
      theLog.write(3, String::tmp + "Server::waitForService" + " until " + (allowedRank + 1) + " now " + (rank + 1));
      replyLine("HINT", "rank %d", rank - allowedRank);
      announced = rank;
    }
    // No tray to close for an accepted medium: a queue wait holds no writer.
    if (noReplies.load() || !onConnectionThread()) {
      ::sleep(1);
      cancelled = filterCancel(false) == WaitAnswer::kCancel;
    } else {
      idle();
      bool input = waitReadable(inStream, 1) > 0;
      cancelled = filterCancel(input) == WaitAnswer::kCancel;
    }
    rank = queue.getRank(entry);
    if (rank <= allowedRank) break;
    if (cancelled) {
      theLog.write(2, "Server::waitForService cancelled");
      return 1;
    }
  }
  if (cancelled) {
    theLog.write(2, "Server::waitForService cancelled");
    return 1;
  }
  theLog.write(2, String::tmp + "Server::waitForService " + rank + " <= " + allowedRank);
  return 0;
}
