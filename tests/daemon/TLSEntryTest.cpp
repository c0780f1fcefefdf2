// The way into a connection of the TLS port, over loopback TCP: a TLS
// client gets its handshake, everybody else a plain word (or none) and the
// end of the connection, each within the handshake's time-out.
#include "daemon/TLSEntry.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "../core/TLSTestSupport.h"
#include "config/Config.h"
#include "core/Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connected loopback pair: the accepted end as the daemon's Socket.
class LoopbackPair {
 public:
  // The listener is needed only until both ends are connected and goes away with the constructor.
  // release() gives up the accepted descriptor, so that the Socket alone owns it.
  LoopbackPair() {
    tlstest::LoopbackListener listener;
    client_ = listener.connect();
    server_ = std::make_unique<Socket>(listener.accept().release());
    server_->setDrainSeconds(0);
  }
  Socket& server() { return *server_; }
  int client() const { return client_.get(); }
  void closeClient() { client_.reset(); }
  // What the daemon's side wrote, up to its end.
  std::string received() {
    std::string text;
    char buf[4096];
    // Each wait is limited to three seconds, so a server end left open cannot hang the test.
    // Callers close the server first to get a proper end of the data.
    while (sys::waitFd(client_.get(), false, 3000) > 0) {
      ssize_t n = ::read(client_.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  void closeServer() { server_.reset(); }

 private:
  sys::Fd client_;
  std::unique_ptr<Socket> server_;
};

// The port the refusal is expected to name: 0 while no configuration is loaded, otherwise the
// configured number cut to 16 bits.
int portInForce() { return configLoaded() ? config().getActiveInt(key::tlsPortNo) & 0xffff : 0; }

TEST(TLSEntry, PlainTextPeersGetAPlainWordAndTheEnd) {
  tlstest::Certificate certificate;
  std::shared_ptr<const TLSContext> context = certificate.context();
  struct Case {
    const char* name;
    std::string bytes;
    bool closes;
    std::string answer;  // its start; empty: nothing
  } cases[] = {
      {"the writing protocol's entry", "ARDP\r\nlogin joe secret\n", false, TLSEntry::protocolRefusal(portInForce())},
      {"a writing client waiting for its greeting", "", false, TLSEntry::protocolRefusal(portInForce())},
      {"a browser", "GET /status.html HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.0 400 Bad Request\r\n"},
      {"garbage", std::string("\x01\x02\x03\x04\x05", 5), false, ""},
      {"a peer that closes at once", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(sys::writeAll(pair.client(), c.bytes.data(), c.bytes.size()));
    }
    // Only the sending direction is closed: the server sees the end of input, while the client can
    // still read an answer.
    if (c.closes) ::shutdown(pair.client(), SHUT_WR);
    auto start = Clock::now();
    // The silent client sends nothing that could be judged, so its case lasts until the 800 ms are
    // over; the bound below leaves room for a slow machine.
    EXPECT_FALSE(TLSEntry::open(pair.server(), context, 800));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_FALSE(pair.server().stream().encrypted());
    pair.closeServer();
    std::string got = pair.received();
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
    // An empty prefix matches any text, so silence needs a check of its own.
    if (c.answer.empty()) {
      EXPECT_EQ(got, "");
    }
  }
  EXPECT_TRUE(TLSEntry::httpRefusal(12412).find("Port 12412 speaks HTTPS only") != std::string::npos);
  EXPECT_EQ(TLSEntry::protocolRefusal(12412), "ERR port 12412 speaks TLS only: connect with TLS (ardburn --tls)\n");
}

TEST(TLSEntry, ATLSClientGetsAnEncryptedSocket) {
  tlstest::Certificate certificate;
  LoopbackPair pair;
  bool connected = false;
  // The handshake needs both sides at work at the same time, and open() blocks this thread, so the
  // client gets its own.
  std::thread peer([&] {
    tlstest::Client client(pair.client());
    connected = client.connect() && client.write("GET / HTTP/1.0\r\n\r\n");
  });
  // A failure here must not leave the test, because the thread has to be joined before its object
  // is destroyed.
  EXPECT_TRUE(TLSEntry::open(pair.server(), certificate.context(), 5000));
  // connected is written by the other thread and may be read only after this.
  peer.join();
  EXPECT_TRUE(connected);
  EXPECT_TRUE(pair.server().stream().encrypted());
  EXPECT_EQ(pair.server().stream().protocolName(), "TLSv1.3");
  std::string line;
  ASSERT_TRUE(pair.server().getInputStream().readLine(line, 100));
  EXPECT_EQ(line, "GET / HTTP/1.0\r\n");
  EXPECT_EQ(pair.server().drainSeconds(), 0) << "the socket's own goodbye is kept";
}

TEST(TLSEntry, WithoutACertificateTheConnectionIsClosed) {
  LoopbackPair pair;
  ASSERT_TRUE(sys::writeAll(pair.client(), "\x16\x03\x01", 3));
  auto start = Clock::now();
  EXPECT_FALSE(TLSEntry::open(pair.server(), nullptr, 5000));
  // The handshake may take 5000 ms, so returning within 500 shows that a missing context is
  // noticed without waiting for the peer.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
