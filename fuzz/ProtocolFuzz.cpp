// One client connection's command lines: the argument decoding of both
// escaping schemes, the name encoding for replies, the path check, and the
// dispatcher with its command table, run by a real connection object over
// a socket pair. The first byte picks the protocol version (bit 0: 4, else
// 1) and the name encoding (bit 1: UTF-8); the rest is what the client
// sends, command lines and any upload bytes behind them.
//
// Commands that wait for drives or start decoders are left out: they are
// no parsing, and they would make every run slow.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "recording/ServerPro.h"

namespace {

class FuzzedConnection : public ServerPro {
 public:
  using ServerPro::ServerPro;
  void nextCommand() { readCommand(); }
  bool done() const { return finished != 0; }
};

constexpr int kMaxCommands = 8;
const char* const kLeftOut[] = {"blank", "burnCopy", "burnSession", "putTrack", "linkTrack"};

bool leftOut(const std::string& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  std::string verb = line.substr(start, line.find(' ', start) - start);
  for (const char* name : kLeftOut)
    if (::strcasecmp(verb.c_str(), name) == 0) return true;
  return false;
}

// Canonical UTF-8 of code points 1..0xFFFF: what the reply encoding and the
// version 4 decoding carry through unchanged.
bool isPlainUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (b(0) == 0) return false;
    if (b(0) < 0x80) {
      i += 1;
    } else if ((b(0) & 0xE0) == 0xC0 && i + 1 < s.size() && (b(1) & 0xC0) == 0x80 && b(0) >= 0xC2) {
      i += 2;
    } else if ((b(0) & 0xF0) == 0xE0 && i + 2 < s.size() && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
               (b(0) > 0xE0 || b(1) >= 0xA0)) {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

bool hasDotDotComponent(const std::string& name) {
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (name.substr(start, slash - start) == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

void checkPieces(FuzzedConnection& server, const std::string& text, bool utf8) {
  for (int protocol : {1, 4}) {
    server.options.protocol = protocol;
    std::string decoded = text;
    server.decodeArgument(decoded);
    FUZZ_CHECK(decoded.size() <= text.size());

    String encoded = Server::encodeName(decoded.c_str());
    for (char c : encoded.str()) FUZZ_CHECK(c >= '!' && c <= '~');
    if (protocol == 4 && utf8 && isPlainUTF8(decoded)) {
      std::string back = encoded.str();
      server.decodeArgument(back);
      FUZZ_CHECK(back == decoded);
    }

    bool refused = false;
    try {
      Server::checkPath(decoded.c_str());
    } catch (const Exception&) {
      refused = true;
    }
    FUZZ_CHECK(refused == hasDotDotComponent(decoded.substr(0, decoded.find('\0'))));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Installation& installation = fuzz::Installation::get();
  if (size == 0) return 0;
  int protocol = (data[0] & 1) ? 4 : 1;
  bool utf8 = data[0] & 2;
  std::string_view sent = fuzz::bytes(data + 1, size - 1).substr(0, 60000);
  config().setEffectiveUTF8(utf8);

  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  sys::Fd client(sv[0]);
  sys::Fd serverEnd(sv[1]);
  std::vector<std::string> lines = fuzz::splitLines(sent);
  int finals = 0;
  int commands = 0;
  {
    FuzzedConnection server(serverEnd.get());
    checkPieces(server, lines.empty() ? std::string() : lines[0].substr(0, 1023), utf8);

    bool runnable = true;
    for (size_t i = 0; i < lines.size() && i < kMaxCommands; ++i) runnable = runnable && !leftOut(lines[i]);
    if (runnable) {
      FUZZ_CHECK(sys::writeAll(client.get(), sent.data(), sent.size()));
      ::shutdown(client.get(), SHUT_WR);
      // The replies are read here between the commands, not by a thread
      // of their own: waking a second thread for every input cost more
      // than the input itself. The replies of eight commands (an emptied
      // installation, at most a few sessions) stay far below the socket's
      // buffer, so the connection never waits for this reader.
      sys::setNonBlocking(client.get(), true);
      std::string replies;
      auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(client.get(), buffer, sizeof buffer)) > 0) replies.append(buffer, static_cast<size_t>(n));
      };
      server.options.protocol = protocol;
      for (; commands < kMaxCommands && !server.done(); ++commands) {
        server.nextCommand();
        drain();
      }
      ::shutdown(serverEnd.get(), SHUT_WR);
      drain();
      if (std::getenv("ARDFUZZ_VERBOSE")) std::fprintf(stderr, "%s", replies.c_str());
      // Exactly one final reply per command at most, each a whole line.
      for (const std::string& line : fuzz::splitLines(replies))
        if (line.starts_with("OK ") || line.starts_with("ERR ")) ++finals;
      FUZZ_CHECK(replies.empty() || replies.back() == '\n');
      FUZZ_CHECK(finals <= commands);
    }
  }
  installation.resetData();
  return 0;
}
