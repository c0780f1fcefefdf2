#include "server/Server.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "core/Utf8.h"
#include "status/Statistics.h"

namespace {

std::mutex connectionMutex;  // guards connectionSequence
int connectionSequence = 1;

String timeText(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// Appends one code point (the protocol's decoded escape) as the name bytes
// mkisofs will see.
void appendCodePoint(std::string& out, unsigned cp, bool asUtf8) {
  if (cp == 0) {
    out += '_';
  } else if (cp < 128 || asUtf8) {
    utf8::append(out, cp);
  } else {
    out += cp <= 255 ? static_cast<char>(cp) : '_';
  }
}

}  // namespace

int openProtocolConnections() { return config().openConnections(); }

Server::Server(int fd) : threadId(sys::threadId()), startTime(std::time(nullptr)), socketFd(fd), inStream(fd, 4096) {
  options.protocol = 1;
  options.reset();
  theLog.write(2, String::tmp + "Server::Server started " + timeText(startTime));
  {
    std::lock_guard lock(connectionMutex);
    connectionNo = connectionSequence++;
  }
  config().connectionOpened();
  if (fd >= 0) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) {
        peerName = text;
        theLog.write(2, String::tmp + "peerName <" + text + "> port = " + ntohs(addr.sin_port));
      }
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
      theLog.write(1, String::tmp + "setsockopt SO_KEEPALIVE: " + sys::errorText(errno));
  }
}

Server::~Server() {
  try {
    statistics::writeConnectionLine(*this);
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Exception: " + e.message);
  }
  releaseSession();
  theLog.write(2, String::tmp + "Server::~Server terminated " + timeText(startTime));
  options.reset();
  // The last connection to close runs a reload that waited for it.
  config().connectionClosed();
}

void Server::releaseSession() {
  try {
    session.reset();
    removeAutoSession();
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Exception: " + e.message);
  }
  closeProjectFile();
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

String Server::sessionOwner() const {
  bool loggedIn = !passwordHash.equals("unknown");
  return loggedIn ? userId : String(String::tmp + ":" + userId);
}

void Server::checkPath(const char* name) {
  if (namesParent(name ? name : "")) throw Exception("file name contains /../");
}

void Server::decodeArgument(std::string& text) const {
  std::string out;
  out.reserve(text.size());
  if (options.protocol <= 3) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        out += text[i];
      } else if (i + 1 < text.size()) {
        ++i;
        out += text[i] == '_' ? ' ' : text[i];
      }
    }
  } else {
    bool asUtf8 = config().effectiveUTF8();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        out += text[i];
        continue;
      }
      bool wide = i + 1 < text.size() && text[i + 1] == 'u';
      size_t digits = wide ? 4 : 2;
      size_t start = i + (wide ? 2 : 1);
      if (start >= text.size()) break;  // a "%" or "%u" at the very end ends the text
      unsigned cp = 0;
      bool valid = start + digits <= text.size();
      for (size_t k = 0; valid && k < digits; ++k) {
        int v = utf8::hexDigit(text[start + k]);
        if (v < 0) valid = false;
        cp = cp * 16 + static_cast<unsigned>(v);
      }
      if (!valid) {
        out += '_';
        i = std::min(text.size(), start + digits) - 1;
        continue;
      }
      appendCodePoint(out, cp, asUtf8);
      i = start + digits - 1;
    }
  }
  text = std::move(out);
}

String Server::encodeName(const char* name) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(name ? name : "");
  size_t n = std::strlen(reinterpret_cast<const char*>(s));
  for (size_t i = 0; i < n;) {
    unsigned cp = s[i];
    size_t used = 1;
    if ((s[i] & 0xE0) == 0xC0 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      cp = ((s[i] & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      used = 2;
    } else if ((s[i] & 0xF0) == 0xE0 && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
      cp = ((s[i] & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      used = 3;
    }
    i += used;
    char buf[8];
    if (cp >= '!' && cp <= '~' && cp != '%') {
      out += static_cast<char>(cp);
    } else if (cp <= 255) {
      std::snprintf(buf, sizeof buf, "%%%02X", cp);
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "%%u%04X", cp);
      out += buf;
    }
  }
  return String(out);
}

String Server::decoratePreparer(const String& preparer) { return preparer; }

void Server::checkMediumType(const char* medium) {
  throw Exception(String::tmp + "This version of ARDserver has no " + medium + " support!");
}

void Server::writeDVD() {}

// Waiting clients get nothing extra from a plain Server.
void Server::idle() {}

String Server::nextToolLogName() {
  return String::tmp + withoutTrailingSlash(config().getActiveValue("logDir").str()) + "/tools/" + connectionNo + "-" +
         (toolLogCounter.fetch_add(1) + 1) + ".log";
}
