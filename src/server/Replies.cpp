/*
 * Turns results into single protocol lines on the client's socket. The printf-style functions
 * format first and hand the text to finalReply or to the String form of replyLine, which decide
 * whether it may go out; sendLine then writes it. A failed write sets finished, which silences
 * later replies and ends the command loop.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "core/Log.h"
#include "core/Sys.h"
#include "server/Server.h"

namespace {

std::string vformat(const char* fmt, va_list ap) {
  // Longer text is cut to 8191 bytes and stays terminated.
  char buf[8192];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

// Without a newline, find gives npos and the whole text is kept. A second line would reach the
// client as a reply of its own.
std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// One reply line in one write; a peer that stops reading for a while
// (replyTimeout) ends the connection instead of blocking its thread.
bool sendLine(int fd, const std::string& text, int timeoutSeconds) {
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // The timeout starts anew before each send, so it limits a standstill, not the whole transfer.
    if (sys::waitFd(fd, true, timeoutSeconds * 1000) <= 0) {
      theLog.write(1, String::tmp + "client at fd " + fd + ": replies not taken for " + timeoutSeconds +
                          " s: the connection ends");
      return false;
    }
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE; MSG_DONTWAIT keeps a
    // full buffer from blocking past the timeout.
    ssize_t n = sys::retry([&] { return ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Server::onConnectionThread() const { return sys::threadId() == threadId; }

void Server::finalReply(const char* code, const std::string& text) {
  // A connection whose client took no reply for a minute takes no more:
  // each would hold its job up for as long again.
  if (noReplies.load() || finished) return;
  // A reply nobody is owed would be taken by the client as the answer to its next command.
  if (openCommands == 0) {
    theLog.printf3("error: openCommands = %d", openCommands);
    return;
  }
  std::string reply = std::string(code) + " " + firstLine(text) + "\n";
  if (!sendLine(socketFd, reply, replyTimeoutSeconds)) finished = 1;
  // Counted down even when the send failed, so the command is not answered twice.
  --openCommands;
}

void Server::replyOK(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  finalReply("OK", text);
}

void Server::replyError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  finalReply("ERR", text);
}

void Server::replyError(const String& text) { finalReply("ERR", text.str()); }

void Server::replyLine(const char* name, const String& text) {
  if (!onConnectionThread() || noReplies.load() || finished) return;
  if (!showCdrecord && std::strcmp(name, "CDRECORD") == 0) return;
  if (!showMkisofs && std::strcmp(name, "MKISOFS") == 0) return;
  std::string line = std::string(name) + " " + firstLine(text.view()) + "\n";
  if (!sendLine(socketFd, line, replyTimeoutSeconds)) finished = 1;
}

void Server::replyLine(const char* name, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  // The String argument selects the overload above; a plain char pointer would select this
  // function again, with the text as its format.
  replyLine(name, String(text));
}
