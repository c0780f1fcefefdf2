/*
 * Tests the redirecting status port over real loopback sockets. A thread serves a listener on a
 * port the kernel picks, while the test connects, sends a raw request and reads the answer to its
 * end. What a client can't see, such as a refused head or a failed bind, is looked up in the log.
 * The number of connections is given to the serving thread beforehand and the thread is joined, so
 * a test has to open as many as it announced.
 */
#include "web/StatusServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <thread>

#include "WebFixture.h"

using webtest::contains;

namespace {

class StatusPort : public webtest::Installation {
 protected:
  std::string configText() override { return "portNo=4711\n"; }
  std::string channels() override { return "StatusServer"; }
  void SetUp() override {
    Installation::SetUp();
    ::setenv("ARDENTIS_BIND_ADDRESS", "127.0.0.1", 1);
  }
  // The environment belongs to the whole process, so the variable has to go again or later tests
  // would inherit the bind address.
  void TearDown() override {
    ::unsetenv("ARDENTIS_BIND_ADDRESS");
    Installation::TearDown();
  }
  // A listener opened on port 0 gets a free port from the kernel. getsockname tells which, in
  // network byte order.
  static int portOf(const ServerSocket& listener) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // Sends one request and returns whatever comes back until the server closes. Shutting down the
  // sending side tells the server that no more follows, while the answer can still be read. An
  // empty result means closed without an answer, which differs from the text returned when
  // connecting fails.
  static std::string ask(int port, const std::string& request) {
    sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "<no connection>";
    sys::writeAll(fd.get(), request.data(), request.size());
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    return answer;
  }
};

}  // namespace

TEST_F(StatusPort, RedirectsToTheMainPort) {
  struct Case {
    const char* request;
    const char* location;  // nullptr: nothing is answered
  } cases[] = {
      {"GET /status.html HTTP/1.0\r\nHost: example-name\r\n\r\n", "Location: http://example-name:4711\r\n"},
      {"GET / HTTP/1.1\r\nHost: example:8080\r\n\r\n", "Location: http://example:8080:4711\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "Location: http://:4711\r\n"},
      {"GET /\r\n\r\n", nullptr},
      {"HEAD /x HTTP/1.0\r\nHost: after.error\r\n\r\n", "Location: http://after.error:4711\r\n"},
  };
  ServerSocket listener(0, 1);
  int port = portOf(listener);
  // One connection per case: with a larger count the thread would still wait for a client at the
  // join.
  std::thread server([&] { StatusServer::serve(listener, static_cast<int>(std::size(cases))); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = ask(port, c.request);
    if (!c.location) {
      // The request line without a protocol is dropped with no bytes sent, and the case after it
      // shows that the port goes on serving.
      EXPECT_EQ(answer, "");
      continue;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 301 Moved Permanently\r\n")) << answer;
    EXPECT_TRUE(contains(answer, c.location)) << answer;
    EXPECT_TRUE(contains(answer, "<h1>Error 301: Moved Permanently</h1>"));
  }
  server.join();
  // Read after the join, when the thread has written its last line. Request 4 is the one without a
  // protocol.
  std::string text = log();
  EXPECT_TRUE(contains(text, "StatusServer Status-Request 4 accepted"));
  EXPECT_TRUE(contains(text, "StatusServer Exception: protocol expected")) << text;
  EXPECT_TRUE(contains(text, "StatusServer Status-Request 5 terminated"));
}

class SlowStatusPort : public StatusPort {
 protected:
  std::string configText() override { return "portNo=4711\nhttpTimeout=1\n"; }
};

// The trickler sends a byte every 100 ms, up to 80 of them, so about 8 seconds without ever ending
// a head. No single gap comes near the timeout of 1, so only a limit on the head as a whole can
// free the port.
TEST_F(SlowStatusPort, AHeadThatTricklesInDoesNotHoldThePort) {
  ServerSocket listener(0, 1);
  int port = portOf(listener);
  std::thread server([&] { StatusServer::serve(listener, 2); });
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    for (int i = 0; i < 80 && !done; ++i) {
      if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Lets the trickler connect first, so that the proper request has to wait behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  std::string answer = ask(port, "GET / HTTP/1.0\r\nHost: next\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_TRUE(contains(answer, "Location: http://next:4711\r\n")) << answer;
  done = true;
  trickler.join();
  server.join();
  EXPECT_TRUE(contains(log(), "StatusServer Exception: request head not complete in time")) << log();
}

TEST_F(StatusPort, APortInUseEndsTheThreadQuietly) {
  ServerSocket taken(0, 1);
  int port = portOf(taken);
  auto start = std::chrono::steady_clock::now();
  // One bind attempt a second: bounded, and run returns.
  StatusServer(port, 2).run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(contains(log(), "cannot bind socket to port " + std::to_string(port))) << log();
}
