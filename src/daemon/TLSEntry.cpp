/*
 * Turns a freshly accepted connection into a TLS stream, or sends a plain-text peer away with an
 * answer it can read. The first bytes are only peeked at, so a real handshake is still whole in
 * the socket when the TLS stream starts to read. One deadline, set on entry, covers the wait for
 * the first byte, the look at plain text and the handshake itself. The socket is switched to the
 * new stream as the last step; until then answers go out in clear.
 */
#include "daemon/TLSEntry.h"

#include <cctype>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

#include "config/Config.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/Sys.h"
#include "core/TLSStream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kHandshakeRecord = 0x16;

// Never negative: a deadline already passed gives 0.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The first bytes without taking them; waits up to ms for want of them.
std::string peek(int fd, size_t want, int ms) {
  // With ms 0 this is a single look. An error counts as no bytes yet and is tried again until the
  // time is up, while an end of the connection (n == 0) returns at once.
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  char buf[16];
  for (;;) {
    ssize_t n = sys::retry([&] { return ::recv(fd, buf, std::min(want, sizeof buf), MSG_PEEK | MSG_DONTWAIT); });
    std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (n == 0 || got.size() >= want || Clock::now() >= until) return got;
    // Peeked bytes keep the socket readable: wait by the clock instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// "GET " passes with three capitals and a space, and "POST" because all four peeked bytes are
// capitals; "GE" is too short.
bool looksLikeHTTP(const std::string& head) {
  size_t letters = 0;
  while (letters < head.size() && std::isupper(static_cast<unsigned char>(head[letters]))) ++letters;
  return letters >= 3 && (letters == head.size() || head[letters] == ' ');
}

void answer(Socket& socket, const std::string& text) {
  SocketStream plain(socket.getFd());
  (void)plain.writeAll(text.data(), text.size(), 5000);
}

// The mask keeps the number within 0 to 65535; 0 stands in while no configuration is loaded.
int tlsPort() { return configLoaded() ? config().getActiveInt(key::tlsPortNo) & 0xffff : 0; }

}  // namespace

std::string TLSEntry::protocolRefusal(int port) {
  return "ERR port " + std::to_string(port) + " speaks TLS only: connect with TLS (ardburn --tls)\n";
}

std::string TLSEntry::httpRefusal(int port) {
  std::string body =
      "<html>\n<head><title>400 Bad Request</title></head>\n<body><h1>Error 400: Bad Request</h1>\n"
      "<p>Port " +
      std::to_string(port) +
      " speaks HTTPS only: use an address beginning with https://.</p>"
      "</body>\n</html>\n";
  // The body is built first because Content-Length must give its exact size in bytes.
  return "HTTP/1.0 400 Bad Request\r\nServer: ARDserver/" ARD_VERSION "\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n" + body;
}

bool TLSEntry::open(Socket& socket, const std::shared_ptr<const TLSContext>& context, int handshakeMilliseconds) {
  const String& peer = socket.getPeerName();
  // Whatever goes wrong here, the peer is not worth a long goodbye.
  int drain = socket.drainSeconds();
  // Stays at 1 on every failing return; the old value comes back only after a successful
  // handshake.
  socket.setDrainSeconds(1);
  if (!context) {
    theLog.write(2, String::tmp + "TLS connection from " + peer + " closed: the TLS port has no usable certificate");
    return false;
  }
  int fd = socket.getFd();
  // After 4 s of silence out of 10 s, the handshake has 6 s left.
  auto deadline = Clock::now() + std::chrono::milliseconds(handshakeMilliseconds);
  int ready = sys::waitFd(fd, false, handshakeMilliseconds);
  if (ready == 0) {
    // TLS clients speak first; a silent one waits for a greeting.
    answer(socket, protocolRefusal(tlsPort()));
    theLog.write(3, String::tmp + "TLS connection from " + peer + ": no handshake within " +
                        (handshakeMilliseconds + 999) / 1000 + " s");
    return false;
  }
  std::string head = peek(fd, 1, 0);
  if (head.empty()) {
    theLog.write(4, String::tmp + "TLS connection from " + peer + " closed before its handshake");
    return false;
  }
  if (static_cast<unsigned char>(head[0]) != kHandshakeRecord) {
    // Four bytes tell the writing protocol from a browser. "ARDP" has to be tested first, since
    // four capitals would pass as HTTP too.
    head = peek(fd, 4, std::min(1000, msUntil(deadline)));
    if (head.starts_with("ARDP")) {
      answer(socket, protocolRefusal(tlsPort()));
    } else if (looksLikeHTTP(head)) {
      answer(socket, httpRefusal(tlsPort()));
    }
    theLog.write(3, String::tmp + "TLS connection from " + peer + " refused: plain text instead of a handshake");
    return false;
  }
  // A handshake, its tickets and the answer are small records one after
  // the other: none may wait for the ACK of the one before.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto stream = std::make_unique<TLSStream>(fd, context);
  std::string failure = stream->accept(msUntil(deadline));
  if (!failure.empty()) {
    theLog.write(3, String::tmp + "TLS handshake with " + peer + " failed: " + failure);
    return false;
  }
  theLog.write(4, String::tmp + "TLS connection from " + peer + ": " + stream->protocolName() + " " +
                      stream->cipherName());
  socket.setDrainSeconds(drain);
  // The socket owns the stream from here on; on a failed handshake the stream ends with this
  // function.
  socket.useStream(std::move(stream));
  return true;
}
