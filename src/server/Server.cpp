/*
 * Carries a client connection from construction to teardown. The constructor numbers it, announces
 * it to the configuration and the StopGate and finds out the peer; run greets and then reads
 * commands until finished is set; the destructor writes the statistics, releases the session and
 * signs off in both places. Between them stand the checks and name conversions that command
 * handlers share.
 */
#include "server/Server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ProtocolEscape.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/Sys.h"
#include "server/StopGate.h"
#include "status/Statistics.h"
#include "store/Session.h"

namespace {

// Connections may be built on several threads at once; the lock keeps two of them from getting the
// same number.
Mutex connectionMutex;
int connectionSequence GUARDED_BY(connectionMutex) = 1;

String timeText(time_t t) {
  tm local{};
  // localtime would share one static buffer among all threads.
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

// Deleting needs the complete Session type, which this file includes and the header only declares.
void SessionCloser::operator()(Session* session) const { std::default_delete<Session>()(session); }

int openProtocolConnections() { return config().openConnections(); }

Server::Server(int fd) : Server(std::make_unique<SocketStream>(fd), nullptr) {}

// The stream is borrowed here, so the caller must keep it alive longer than the Server; the
// constructor above hands over one of its own.
Server::Server(SocketStream& connection) : Server(nullptr, &connection) {}

// socketFd has to be initialised before ownStream, because own is null once it has been moved
// from. Members are initialised in the order the class declares them, not in the order of this
// list.
Server::Server(std::unique_ptr<SocketStream> own, SocketStream* connection)
    : startTime(std::time(nullptr)),
      socketFd(connection ? connection->fd() : own->fd()),
      ownStream(std::move(own)),
      stream(connection ? *connection : *ownStream),
      inStream(stream, 4096),
      threadId(sys::threadId()) {
  int fd = socketFd;
  options.protocol = 1;
  options.reset();
  theLog.write(2, String::tmp + "Server::Server started " + timeText(startTime));
  {
    MutexLock lock(connectionMutex);
    connectionNo = connectionSequence++;
  }
  config().connectionOpened();
  StopGate::opened(connectionNo, fd);
  try {
    // A configured 0 becomes 1 second and anything above a day becomes 86400. sendLine multiplies
    // by 1000, and 86,400,000 still fits an int.
    replyTimeoutSeconds = std::clamp(config().getActiveInt(key::replyTimeout), 1, 24 * 3600);
  } catch (const Exception&) {
    // An item of another type keeps the minute.
  }
  if (fd >= 0) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // When the lookup fails or the peer is not IPv4, peerName stays "unknown".
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) {
        peerName = text;
        theLog.write(2, String::tmp + "peerName <" + text + "> port = " + ntohs(addr.sin_port));
      }
    }
    int on = 1;
    // Lets the kernel probe a silent connection, so that a vanished client is noticed in the end.
    // A failure is only logged.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
      theLog.write(1, String::tmp + "setsockopt SO_KEEPALIVE: " + sys::errorText(errno));
  }
}

Server::~Server() {
  try {
    // Written before the session is released, and with exceptions caught, since one leaving a
    // destructor would terminate the process.
    statistics::writeConnectionLine(statisticsRecord());
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Exception: " + e.message);
  }
  releaseSession();
  theLog.write(2, String::tmp + "Server::~Server terminated " + timeText(startTime));
  options.reset();
  // The last connection to close runs a reload that waited for it.
  config().connectionClosed();
  // Last: a stopping daemon ends once every connection is through here.
  StopGate::closed(connectionNo);
}

void Server::releaseSession() {
  try {
    // The session is closed before its automatic record is removed. closeProjectFile stands after
    // the try block so that it runs even if the removal throws.
    session.reset();
    removeAutoSession();
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Exception: " + e.message);
  }
  closeProjectFile();
}

statistics::Connection Server::statisticsRecord() const {
  String tlsVersion = encrypted() ? String(stream.protocolName()) : String();
  // The values are matched by position, so their order must follow that of statistics::Connection.
  return {startTime,  userId,   bytesReceived, sessionStartTime, burnStartTime,
          clientHost, peerName, tlsVersion,    connectionNo};
}

void Server::run() {
  greet();
  while (!finished) readCommand();
}

void Server::requireLogin() const {
  if (passwordHash.equals("unknown")) throw Exception("Not logged in.");
}

void Server::requireSession() const {
  if (!session) throw Exception("no open session");
}

bool Server::secretsRefused() const { return !encrypted() && config().getActiveBoolean(key::requireTLSForPasswords); }

String Server::sessionOwner() const {
  bool loggedIn = !passwordHash.equals("unknown");
  // A user "guest" gets "guest" after a login but ":guest" before one, so merely claiming a name
  // does not reach the sessions of that account.
  return loggedIn ? userId : String(String::tmp + ":" + userId);
}

void Server::checkPath(const char* name) {
  if (namesParent(name ? name : "")) throw Exception("file name contains /../");
}

void Server::decodeArgument(std::string& text) const {
  // Protocols up to 3 use the old escaping; from 4 on the configured character set matters as
  // well.
  text = options.protocol <= 3 ? protocol::decodeOldArgument(text)
                               : protocol::decodeArgument(text, config().effectiveUTF8());
}

String Server::encodeName(const char* name) { return String(protocol::encodeName(name ? name : "")); }

void Server::checkMediumType(const char* medium) {
  throw Exception(String::tmp + "This version of ARDserver has no " + medium + " support!");
}

// Waiting clients get nothing extra from a plain Server.
void Server::idle() {}

void Server::cmdBurnSession() { throw Exception("not supported"); }
void Server::cmdBurnCopy() { throw Exception("not supported"); }
void Server::cmdBlank() { throw Exception("not supported"); }

String Server::nextToolLogName() {
  // The third call on connection 7 gives a name ending in "/tools/7-3.log". fetch_add returns the
  // old count, hence the + 1, and being atomic it gives copy workers different names.
  return String::tmp + withoutTrailingSlash(config().getActiveValue(key::logDir).str()) + "/tools/" + connectionNo +
         "-" + (toolLogCounter_.fetch_add(1) + 1) + ".log";
}
