/*
 * Runs the stream classes over real pipes and Unix socket pairs, so buffering, time limits and
 * closed peers appear as the kernel presents them. A pipe test usually writes its input and then
 * reads it in the same thread, so the text must fit into the pipe; closing the write end lets the
 * reader see the end. Where the peer must act during a wait, a helper thread sends byte by byte.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/LineReader.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "core/Sys.h"

namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // ASSERT_TRUE leaves only this function, so the calling test runs on after a failed write.
  void write(std::string_view text) { ASSERT_TRUE(sys::writeAll(fds[1], text.data(), text.size())); }
  void closeWriter() {
    ::close(fds[1]);
    // Keeps the destructor from closing the same number again, when it may already belong to
    // another descriptor.
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Collects lines until readLine gives null at the end of the pipe. Without closeWriter the loop
// would wait for more input instead of ending.
std::vector<std::string> lines(std::string_view output) {
  Pipe p;
  p.write(output);
  p.closeWriter();
  LineReader reader(p.fds[0]);
  std::vector<std::string> result;
  while (const char* line = reader.readLine()) result.emplace_back(line);
  return result;
}

}  // namespace

TEST(InputStream, HighByteIsNotEndOfStream) {
  Pipe p;
  // As a signed char this byte is -1, the same as the end mark; read must widen it as unsigned to
  // give 255.
  p.write("\xff");
  p.closeWriter();
  InputStream in(p.fds[0]);
  EXPECT_EQ(in.read(), 255);
  EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, MarkAndReset) {
  Pipe p;
  p.write(std::string(300, 'a'));
  InputStream in(p.fds[0], 16);
  in.mark(100);
  for (int i = 0; i < 100; ++i) in.read();
  // The count is taken from the mark, and a reset goes back there: the next 101 reads give 101,
  // not 201.
  EXPECT_EQ(in.reset(), 100);
  for (int i = 0; i < 101; ++i) in.read();
  EXPECT_EQ(in.reset(), 101);  // beyond the limit: the mark is dropped
  EXPECT_EQ(in.reset(), 0);
}

TEST(InputStream, BufferedBytesMoveToAnotherReaderInOrder) {
  // One reader takes in more than it reads; the next reader of the same
  // descriptor gets those bytes first, then the rest from the descriptor,
  // larger than its own buffer or not.
  struct Case {
    const char* name;
    int firstCapacity;
    size_t firstReads;
    int secondCapacity;
  } cases[] = {
      {"little taken in", 4096, 3, 4096},
      {"more than the second buffer holds", 64, 1, 16},
      {"nothing left over", 8, 8, 16},
  };
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.write(text);
    p.closeWriter();
    InputStream first(p.fds[0], c.firstCapacity);
    std::string got;
    for (size_t i = 0; i < c.firstReads; ++i) got += static_cast<char>(first.read());
    InputStream second(p.fds[0], c.secondCapacity);
    // With capacities 64 and 16 and one byte read, up to 63 bytes move into a stream made for 16.
    // With 8 taken and 8 read, an empty piece is pushed back.
    second.pushBack(first.takeBuffered());
    EXPECT_FALSE(first.hasBuffered());
    for (int ch = second.read(); ch >= 0; ch = second.read()) got += static_cast<char>(ch);
    EXPECT_EQ(got, text);
  }
}

TEST(InputStream, PushedBackBytesComeBeforeBufferedOnes) {
  Pipe p;
  p.write("tail\n");
  p.closeWriter();
  InputStream in(p.fds[0]);
  EXPECT_EQ(in.read(), 't');
  in.pushBack("head ");
  std::string line;
  ASSERT_TRUE(in.readLine(line, 100));
  EXPECT_EQ(line, "head ail\n");
  in.pushBack("");
  EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, PeerThatClosedIsAvailable) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  InputStream in(sv[0]);
  // A hang-up counts as available: the answer means that a read will not wait, not that there is a
  // byte.
  EXPECT_TRUE(in.available(10000));
  EXPECT_EQ(in.read(), -1);
  ::close(sv[0]);
}

TEST(InputStream, ReadLineSplitsLongLinesLikeFgets) {
  Pipe p;
  p.write(std::string(1030, 'x') + "\nnext\n");
  p.closeWriter();
  InputStream in(p.fds[0]);
  std::string line;
  ASSERT_TRUE(in.readLine(line, 1023));
  // The first piece has no line end, which shows that the line goes on; 1030 - 1023 = 7 letters
  // and the line end remain for the second call.
  EXPECT_EQ(line.size(), 1023u);
  ASSERT_TRUE(in.readLine(line, 1023));
  EXPECT_EQ(line, "xxxxxxx\n");
  ASSERT_TRUE(in.readLine(line, 1023));
  EXPECT_EQ(line, "next\n");
  EXPECT_FALSE(in.readLine(line, 1023));
}

// A peer that sends one byte every intervalMs, count times, then a line
// end (count < 0: bytes without end); stops when the test is done.
class Trickler {
 public:
  Trickler(int fd, int intervalMs, int count)
      : thread_([=, this] {
          for (int i = 0; (count < 0 || i < count) && !stop_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the
            // whole test program.
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
          }
          if (!stop_) ::send(fd, "\n", 1, MSG_NOSIGNAL);
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_, so it is initialised before the thread starts to read it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(InputStream, TimeLimitsEndAWaitingRead) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int deadlineMs;  // 0: none
    // Must start anew with each byte: in the steady row 20 bytes at 20 ms take at least 400 ms, as
    // long as the limit itself, and the line still has to arrive whole.
    int idleMs;      // 0: none
    int intervalMs;  // the peer's pace; 0: silent
    int bytes;       // bytes before the line end
    bool complete;   // the whole line arrives
    int maxMs;       // the read takes at most this long
  } cases[] = {
      {"silent peer, idle limit", 0, 150, 0, 0, false, 1500},
      {"silent peer, deadline", 150, 0, 0, 0, false, 1500},
      {"steady trickle within the idle limit", 0, 400, 20, 20, true, 3000},
      {"trickle past the deadline", 300, 400, 20, -1, false, 1500},
      {"no limits", 0, 0, 20, 10, true, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sys::Fd reader(sv[0]);
    sys::Fd peer(sv[1]);
    InputStream in(reader.get());
    auto start = InputStream::Clock::now();
    if (c.deadlineMs) in.setDeadline(start + milliseconds(c.deadlineMs));
    in.setIdleLimit(c.idleMs);
    std::string line;
    bool got = false;
    {
      // Leaving this scope stops and joins the sender while its descriptor is still open. The time
      // measured below includes that join, at most about one more interval.
      std::unique_ptr<Trickler> trickler;
      if (c.intervalMs) trickler = std::make_unique<Trickler>(peer.get(), c.intervalMs, c.bytes);
      got = in.readLine(line, 1023);
    }
    auto took = std::chrono::duration_cast<milliseconds>(InputStream::Clock::now() - start).count();
    EXPECT_LT(took, c.maxMs);
    EXPECT_EQ(in.timedOut(), !c.complete);
    if (c.complete) {
      EXPECT_TRUE(got);
      EXPECT_EQ(line, std::string(static_cast<size_t>(c.bytes), 'x') + "\n");
    } else {
      // A read cut off by a limit may leave part of the line, so only the missing line end is
      // checked.
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
  }
}

TEST(InputStream, BufferedBytesOutliveTheDeadline) {
  Pipe p;
  p.write("first\nsec");
  InputStream in(p.fds[0]);
  std::string line;
  ASSERT_TRUE(in.readLine(line, 1023));
  // Already past, so a read that had to wait would fail at once; the three bytes of "sec" need no
  // wait.
  in.setDeadline(InputStream::Clock::now() - std::chrono::seconds(1));
  char bytes[16];
  EXPECT_EQ(in.read(bytes, sizeof bytes), 3);
  EXPECT_FALSE(in.timedOut());
  EXPECT_EQ(in.read(bytes, sizeof bytes), -1);
  EXPECT_TRUE(in.timedOut());
  in.clearTimedOut();
  in.setDeadline(std::nullopt);
  p.write("ond\n");
  ASSERT_TRUE(in.readLine(line, 1023));
  EXPECT_EQ(line, "ond\n");
  EXPECT_FALSE(in.timedOut());
}

TEST(Socket, CloseIsBoundedWhileThePeerKeepsSending) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  sys::Fd peer(sv[1]);
  auto start = std::chrono::steady_clock::now();
  {
    Trickler sender(peer.get(), 10, 800);  // eight seconds of bytes
    auto socket = std::make_unique<Socket>(sv[0]);
    socket->setDrainSeconds(1);
    // Destroying the Socket is the close being timed. The sender is still running then, and its
    // own join comes after the check.
    socket.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  }
}

TEST(LineReader, ToolOutputLineEnds) {
  // Carriage return, line feed and backspace each end a line, and a run of them gives no empty
  // lines: "12\b\b34\n" is "12" and "34".
  struct Case {
    const char* output;
    std::vector<std::string> expected;
  } cases[] = {
      {"abc\r\ndef\n", {"abc", "def"}},
      {"abc\n\nxyz\n", {"abc", "xyz"}},
      {"12\b\b34\n", {"12", "34"}},
      {"Track 01:  1 of 9 MB\rTrack 01:  2 of 9 MB\r", {"Track 01:  1 of 9 MB", "Track 01:  2 of 9 MB"}},
      {"no terminator", {"no terminator"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(lines(c.output), c.expected);
  }
}

TEST(LineReader, FullBufferComesBackAsOneLine) {
  auto result = lines(std::string(4096, 'z') + "tail\n");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].size(), 4096u);
  EXPECT_EQ(result[1], "tail");
}

TEST(LineReader, TimeoutWhenSilent) {
  Pipe p;
  LineReader reader(p.fds[0]);
  try {
    // The write end stays open, so silence must come as an exception; null would mean the end of
    // the input.
    reader.readLine(1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "timeout");
  }
}

TEST(PrintWriter, StalledPeerTimesOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  PrintWriter writer(sv[0], 1);
  std::string chunk(1 << 20, 'x');
  try {
    // 64 pieces of 1 MiB are more than the socket buffers take, so some write has to wait for the
    // peer.
    for (int i = 0; i < 64; ++i) writer.write(chunk);
    FAIL() << "the peer never reads";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "timeout");
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(PrintWriter, ClosedPeerEndsTheWriteQuietly) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  PrintWriter writer(sv[0], 1);
  // A peer that is gone gives false, unlike the stalled one above, which gives an exception.
  EXPECT_FALSE(writer.write(std::string_view("hello")));
  ::close(sv[0]);
}
