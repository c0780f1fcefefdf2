// The server side of TLS over a socket pair: what the readers above it
// rely on (data decoded ahead counts as readable, records without data do
// not), and that every wait is bounded, whatever the peer does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include "TLSTestSupport.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/InputStream.h"
#include "core/PrintWriter.h"

namespace {

using tlstest::msSince;
using Clock = std::chrono::steady_clock;

// GoogleTest makes a new fixture for each test, so each has its own certificate files. The pairs
// are local to the test bodies and are gone before the files are removed.
class TLSStreamTest : public ::testing::Test {
 protected:
  tlstest::Certificate certificate;
};

TEST_F(TLSStreamTest, LinesDecodedAheadAreReadableThoughTheSocketIsEmpty) {
  tlstest::Pair p(certificate.context());
  ASSERT_EQ(p.handshake(), "");
  ASSERT_TRUE(p.client().write("1234567\nsecond\nthird\n"));  // one record
  // The first line fills the small buffer exactly: the rest of the record
  // stays in the session.
  InputStream in(p.server(), 8);
  std::string line;
  ASSERT_TRUE(in.readLine(line, 100));
  EXPECT_EQ(line, "1234567\n");
  EXPECT_FALSE(in.hasBuffered());
  // From here a check of the descriptor alone would say that nothing is there; the next two checks
  // pass only if the session is asked as well.
  EXPECT_EQ(sys::waitFd(p.serverFd(), false, 0), 0) << "the socket should hold nothing more";
  EXPECT_TRUE(in.available(0));
  EXPECT_EQ(waitReadable(in, 0), 1);
  ASSERT_TRUE(in.readLine(line, 100));
  EXPECT_EQ(line, "second\n");
  ASSERT_TRUE(in.readLine(line, 100));
  EXPECT_EQ(line, "third\n");
  EXPECT_FALSE(in.available(0));
}

TEST_F(TLSStreamTest, TheInputStreamsTimeLimitsCountTheSessionsBytesNotTheSockets) {
  struct Case {
    const char* name;
    bool deadline;  // else the idle limit
  };
  const Case cases[] = {{"deadline", true}, {"idle limit", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlstest::Pair p(certificate.context());
    ASSERT_EQ(p.handshake(), "");
    // A wrong wait must fail the test, not hang it.
    timeval tv{3, 0};
    ASSERT_EQ(::setsockopt(p.serverFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    ASSERT_TRUE(p.client().write("1234567\nsecond\n"));  // one record
    InputStream in(p.server(), 8);
    // Called again before the last wait, because a deadline is a fixed moment and the first one
    // may be nearly used up by then.
    auto limit = [&] {
      if (c.deadline)
        in.setDeadline(Clock::now() + std::chrono::milliseconds(300));
      else
        in.setIdleLimit(300);
    };
    limit();
    std::string line;
    ASSERT_TRUE(in.readLine(line, 100));
    EXPECT_EQ(line, "1234567\n");
    // The socket is empty now, but the session holds the next line.
    ASSERT_TRUE(in.readLine(line, 100));
    EXPECT_EQ(line, "second\n");
    EXPECT_FALSE(in.timedOut());
    // A record without data is no byte: the limit ends the wait.
    limit();
    // This only schedules the key update; the SSL_do_handshake after it sends the record.
    // NOT_REQUESTED means that the server need not answer with an update of its own.
    ASSERT_EQ(SSL_key_update(p.client().ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    ASSERT_EQ(SSL_do_handshake(p.client().ssl()), 1);
    auto start = Clock::now();
    EXPECT_FALSE(in.readLine(line, 100));
    EXPECT_TRUE(in.timedOut());
    // Well below the 3 s receive time-out set above, so a wait ended by the socket and not by the
    // 300 ms limit fails here.
    EXPECT_LT(msSince(start), 2000);
  }
}

TEST_F(TLSStreamTest, ARecordWithoutDataIsNotReadable) {
  tlstest::Pair p(certificate.context());
  ASSERT_EQ(p.handshake(), "");
  ASSERT_EQ(SSL_key_update(p.client().ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  ASSERT_EQ(SSL_do_handshake(p.client().ssl()), 1);  // sends the key update
  // Makes sure that the record has reached the socket; otherwise the 0 below could simply mean
  // that nothing had come yet.
  ASSERT_GT(sys::waitFd(p.serverFd(), false, 2000), 0);
  EXPECT_EQ(p.server().waitReadable(100), 0);
  ASSERT_TRUE(p.client().write("x\n"));
  // The session must still work after the update: this data is encrypted with the client's new
  // key.
  EXPECT_EQ(p.server().waitReadable(2000), 1);
  char c = 0;
  EXPECT_EQ(p.server().read(&c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(TLSStreamTest, TheHandshakeEndsWithinItsTimeOutWhateverThePeerSends) {
  struct Case {
    const char* name;
    // A std::string with its length, because the bytes may include zeros, where a C string would
    // end.
    std::string bytes;
    bool closeAfter;
    const char* failure;  // part of the text accept gives
  } cases[] = {
      {"silent", "", false, "no handshake within 1 s"},
      // A record header that promises 512 bytes, then nothing.
      {"stops in the middle", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false,
       "no handshake within 1 s"},
      {"plain HTTP", "GET / HTTP/1.0\r\n\r\n", false, "http request"},
      {"garbage", std::string(64, '\x01'), false, ""},
      {"closes at once", "", true, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlstest::Pair p(certificate.context());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(sys::writeAll(p.clientFd(), c.bytes.data(), c.bytes.size()));
    }
    if (c.closeAfter) p.closeClient();
    auto start = Clock::now();
    // Called directly and not through handshake(), which would start the OpenSSL client: here the
    // peer sends just the bytes of the row.
    std::string failure = p.server().accept(1000);
    EXPECT_LT(msSince(start), 2500);
    EXPECT_FALSE(failure.empty());
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    // After a failed handshake nothing is read or written any more.
    char buf[4];
    // An error and not 0, so that a failed handshake cannot pass for a stream that ended normally.
    EXPECT_EQ(p.server().read(buf, sizeof buf), -1);
    EXPECT_EQ(p.server().writeAll("x", 1, 100), SocketStream::Sent::kFailed);
  }
}

TEST_F(TLSStreamTest, OnlyTLS12AndLaterAreSpoken) {
  struct Case {
    // The highest version the client offers; with 0 the Client sets no ceiling, and the two sides
    // agree on TLS 1.3.
    int clientMax;
    bool accepted;
    const char* protocol;
  } cases[] = {
      {TLS1_VERSION, false, ""},
      {TLS1_1_VERSION, false, ""},
      {TLS1_2_VERSION, true, "TLSv1.2"},
      {0, true, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientMax);
    tlstest::Pair p(certificate.context(), c.clientMax);
    std::string failure = p.handshake(2000);
    EXPECT_EQ(failure.empty(), c.accepted) << failure;
    if (c.accepted) {
      EXPECT_EQ(p.server().protocolName(), c.protocol);
    }
  }
}

TEST_F(TLSStreamTest, NoCompressionIsNegotiated) {
  // Held at TLS 1.2 because TLS 1.3 has no compression at all, so the check would prove nothing
  // there.
  tlstest::Pair p(certificate.context(), TLS1_2_VERSION);
  ASSERT_EQ(p.handshake(), "");
  EXPECT_EQ(SSL_get_current_compression(p.client().ssl()), nullptr);
}

TEST_F(TLSStreamTest, AReadWaitsAsLongAsTheSocketsReceiveTimeOut) {
  tlstest::Pair p(certificate.context());
  ASSERT_EQ(p.handshake(), "");
  timeval tv{0, 300 * 1000};
  ASSERT_EQ(::setsockopt(p.serverFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  char buf[16];
  auto start = Clock::now();
  EXPECT_EQ(p.server().read(buf, sizeof buf), -1);
  // The same errno that a plain socket gives when its receive time-out runs out, so callers can
  // treat both alike.
  EXPECT_EQ(errno, EAGAIN);
  // The lower bound shows that the read really waited; 250 rather than 300 leaves room for timer
  // rounding.
  EXPECT_GE(msSince(start), 250);
  EXPECT_LT(msSince(start), 2000);
  // Without a time-out a read waits for the data.
  tv = timeval{0, 0};
  ASSERT_EQ(::setsockopt(p.serverFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  std::thread late([&] {
    // Longer than the earlier 300 ms, so a read that still kept the old time-out would give up
    // before the data comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    p.client().write("late");
  });
  EXPECT_EQ(p.server().read(buf, sizeof buf), 4);
  late.join();
}

TEST_F(TLSStreamTest, AWriterGivesUpOnAPeerThatStopsReading) {
  tlstest::Pair p(certificate.context());
  ASSERT_EQ(p.handshake(), "");
  PrintWriter out(p.server(), 1);
  // 16 MiB is far more than the socket buffers hold, and the client never reads, so the writer is
  // bound to get stuck.
  std::string big(16 << 20, 'x');
  auto start = Clock::now();
  EXPECT_THROW(out.write(big), Exception);
  EXPECT_LT(msSince(start), 5000);
}

TEST_F(TLSStreamTest, TheStreamEndsWithOrWithoutTheClosingAlert) {
  for (bool alert : {true, false}) {
    SCOPED_TRACE(alert ? "closing alert" : "just closed");
    tlstest::Pair p(certificate.context());
    ASSERT_EQ(p.handshake(), "");
    ASSERT_TRUE(p.client().write("last"));
    if (alert) p.client().closeNotify();
    p.closeClient();
    char buf[16];
    // What was sent before the close has to be delivered first; only the read after it may show
    // the end.
    ASSERT_EQ(p.server().read(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "last");
    EXPECT_EQ(p.server().read(buf, sizeof buf), 0) << "the end, not an error";
  }
}

TEST_F(TLSStreamTest, WritesArriveAndTheCloseSendsTheAlert) {
  tlstest::Pair p(certificate.context());
  ASSERT_EQ(p.handshake(), "");
  {
    // The writer is gone before closeOrderly, so nothing can be written through it after the
    // closing alert.
    PrintWriter out(p.server());
    EXPECT_TRUE(out.write("HTTP/1.0 200 OK\r\n\r\nbody"));
  }
  p.server().closeOrderly();
  EXPECT_EQ(p.client().readAll(), "HTTP/1.0 200 OK\r\n\r\nbody");
  // The text would look the same after a bare close, since readAll stops at either; this flag
  // shows that the alert itself arrived.
  EXPECT_EQ(SSL_get_shutdown(p.client().ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
}

}  // namespace
