// Waiting for writers and media with real connection objects over socket
// pairs: the claim and release, the rank a second job is told, cancels
// and clients that go away, the insert-medium prompt, the reservation with
// its time-out, the writer status report, and a helper worker's end.
#include <chrono>
#include <ctime>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "../ConnectionProbe.h"
#include "QueueTestSupport.h"
#include "core/Exception.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "recording/BurnJob.h"
#include "recording/Job.h"
#include "recording/MediumInspection.h"
#include "recording/Reservation.h"
#include "recording/ServerPro.h"
#include "server/Server.h"

using queuetest::Installation;
using queuetest::Pair;
using queuetest::writeFile;
using queuetest::writer;

namespace {

using namespace std::chrono_literals;

// Both writers sit in the shared table: index 0 takes CDs, index 1 CDs and DVD+R. A request for
// DVD+R thus has one candidate, which the tests use to make two jobs compete.
class WriterWaitTest : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    // One CD writer, one that also writes DVD+R.
    load("logLevel = 1\nwaitForCD = 0\nejectOnReservation = off\n",
         {writer("ARDSIM CD WRITER", {16, 8, 4, 0, 0, 0, 0, 0}, 0),
          writer("ARDSIM DVD WRITER", {16, 4, 4, 0, 0, 0, 4, 4}, 1)});
  }
  void TearDown() override {
    // A test that claims a writer without giving it back fails here, with the writer's index.
    for (int i = 0; i < kMaxWriters; ++i) ASSERT_EQ(writerTable().at(i).state.load(), kFree) << "writer " << i;
    Installation::TearDown();
  }

  // Runs f on a thread of its own with a fresh connection (the connection
  // thread is the one that builds the Server).
  template <typename F>
  std::future<void> onConnection(Pair& pair, F f) {
    // The descriptor is copied out so that the new thread does not reach into pair. f is copied
    // too, but what it captured by reference, such as the promises, must outlive the thread.
    int fd = pair.serverFd;
    return std::async(std::launch::async, [fd, f] {
      ConnectionProbe<> server(fd);
      f(server);
    });
  }
};

// Compares the table slot, the queue and the job before and after a release. An empty medium name
// sets no requirement, so the first free writer, index 0, is taken.
TEST_F(WriterWaitTest, ClaimMarksTheWriterHeldAndReleaseFreesIt) {
  struct Case {
    const char* medium;
    int expectedWriter;
  };
  const Case cases[] = {{"CD-R", 0}, {"DVD+R", 1}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medium);
    Pair pair;
    DVDplusRW server(pair.serverFd);
    server.clientHost = "pc7";
    server.peerName = "127.0.0.1";
    // A queue entry is the connection number times 100, plus a worker number for helpers:
    // connection 7 waits as 700, its worker 3 as 703.
    int entry = server.connectionNo * 100;
    int index = server.waitForWriter(entry, c.medium, 0);
    ASSERT_EQ(index, c.expectedWriter);
    const WriterState& w = writerTable().at(index);
    EXPECT_EQ(w.state.load(), kReserved);
    // A writing job stores its thread number as it is; a drive held for reading stores it negated,
    // as the reader test below checks.
    EXPECT_EQ(w.ownerThread.load(), static_cast<int>(sys::threadId()));
    EXPECT_EQ(w.ownerConnection.load(), server.connectionNo);
    EXPECT_EQ(w.ownerLabel().str(), "pc7@127.0.0.1");
    EXPECT_EQ(w.reservationDeadline.load(), 0);
    Job job = server.jobOn(index);
    EXPECT_TRUE(job.holdsWriter());
    // The job refers to the slot in the table, not to a copy, so this same job sees the release
    // made through the server.
    EXPECT_EQ(&job.writer, &writerTable().at(index));
    EXPECT_EQ(writerQueues().getRank(entry), 0);  // stays queued while held

    server.releaseWriter(index);
    EXPECT_FALSE(job.holdsWriter());
    EXPECT_EQ(w.state.load(), kFree);
    EXPECT_EQ(w.ownerThread.load(), 0);
    EXPECT_EQ(w.ownerLabel().str(), "");
    EXPECT_EQ(writerQueues().getRank(entry), Queue::kAbsent);
  }
}

// Two connections on two threads want the same writer. The promises fix the order: the holder
// claims first, the waiter is told its rank and stays blocked, and it gets the writer after the
// release.
TEST_F(WriterWaitTest, ASecondJobIsToldItsRankAndFollows) {
  Pair first;
  Pair second;
  std::promise<void> claimed;
  std::promise<void> release;
  auto holder = onConnection(first, [&](Server& s) {
    int index = s.waitForWriter(s.connectionNo * 100, "CD-R", 8);  // only writer 0
    EXPECT_EQ(index, 0);
    claimed.set_value();
    release.get_future().wait();
    s.releaseWriter(index);
  });
  // Without this wait the second connection could claim the writer first and would be sent no
  // rank.
  claimed.get_future().wait();

  std::promise<int> got;
  auto waiter = onConnection(second, [&](Server& s) {
    int index = s.waitForWriter(s.connectionNo * 100, "CD-R", 8);
    got.set_value(index);
    s.releaseWriter(index);
  });
  auto lines = second.client->linesUntil("HINT rank");
  EXPECT_EQ(lines.back(), "HINT rank 1");
  auto result = got.get_future();
  EXPECT_EQ(result.wait_for(1500ms), std::future_status::timeout) << "proceeded while the writer was held";
  release.set_value();
  // get() waits for the holder's thread and passes on an exception from it, before the waiter's
  // result is judged.
  holder.get();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  waiter.get();
}

// A queued job must give up when its client sends a line or closes its side, while another
// connection keeps the writer. Both ask for DVD+R, so the waiter cannot turn to the other drive.
TEST_F(WriterWaitTest, ACancelOrAGoneClientEndsTheWait) {
  struct Case {
    const char* name;
    bool closeClient;
    const char* sent;
    // 1 when the received line is left in the connection for whoever catches the exception, 0 when
    // the client closed without sending one.
    int lineReady;
  };
  const Case cases[] = {
      {"cancel", false, "cancel\n", 1},
      {"any other command", false, "noop\n", 1},
      {"client gone", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair first;
    Pair second;
    std::promise<void> claimed;
    std::promise<void> release;
    auto holder = onConnection(first, [&](Server& s) {
      int index = s.waitForWriter(s.connectionNo * 100, "DVD+R", 0);
      claimed.set_value();
      release.get_future().wait();
      s.releaseWriter(index);
    });
    claimed.get_future().wait();

    std::promise<std::string> outcome;
    int entry = 0;
    // The connection number is known once the probe is built on the waiter's thread, so the entry
    // has to come back through a promise.
    std::promise<int> entryOf;
    auto waiter = onConnection(second, [&](ConnectionProbe<>& s) {
      entryOf.set_value(s.connectionNo * 100);
      try {
        s.waitForWriter(s.connectionNo * 100, "DVD+R", 0);
        outcome.set_value("claimed");
      } catch (const Exception& e) {
        EXPECT_EQ(s.lineReady, c.lineReady);
        if (c.lineReady) {
          EXPECT_EQ(s.line + "\n", c.sent);
        }
        outcome.set_value(e.message.str());
      }
    });
    entry = entryOf.get_future().get();
    // Once the rank has arrived the job is queued, so the input sent next meets a job that is
    // waiting.
    EXPECT_EQ(second.client->linesUntil("HINT rank").back(), "HINT rank 1");
    if (c.closeClient)
      second.client->shutdownWrite();
    else
      second.client->send(c.sent);
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "waiting for writer cancelled");
    waiter.get();
    // Checked while the first job still holds the writer: the waiter must remove its own entry
    // when it gives up, not when the queue moves on.
    EXPECT_EQ(writerQueues().getRank(entry), Queue::kAbsent);
    release.set_value();
    holder.get();
  }
}

// One connection claims a source drive and then a writer under the same entry number. Index 0 is
// taken by the reading, so the CD-R job goes to index 1, although both drives write CDs. Releasing
// the source also sets readerIndex back to -1.
TEST_F(WriterWaitTest, ReaderWaitHoldsTheDriveAsAReadingSource) {
  Pair pair;
  Server server(pair.serverFd);
  int index = server.waitForReader(server.connectionNo * 100);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(server.readerIndex, 0);
  EXPECT_EQ(writerTable().at(0).ownerThread.load(), -static_cast<int>(sys::threadId()));
  // The same connection's writer job gets the other drive meanwhile.
  int w = server.waitForWriter(server.connectionNo * 100, "CD-R", 0);
  EXPECT_EQ(w, 1);
  server.releaseWriter(w);
  server.releaseWriter(index);
  EXPECT_EQ(server.readerIndex, -1);
}

// The writer is claimed with DVD+R in each case, but the prompt follows options.medium. When that
// is empty, the built-in text says CD-R and the file's CD-R(W) stays as it is; a DVD name replaces
// it. Index 1 is shown as writer 2.
TEST_F(WriterWaitTest, InsertMediumPromptFillsInTheWaitForCDFile) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* medium;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no file", nullptr, "", {"INFO Please insert a CD-R!"}},
      {"no file, DVD", nullptr, "DVD+RW", {"INFO Please insert a DVD+RW!"}},
      {"placeholders",
       "Insert a CD-R(W) into writer $writerNo ($writerType).\n"
       "You have %d minutes ($reservedMinutes min, %d).\r\n"
       "last line without newline",
       "",
       {"INFO Insert a CD-R(W) into writer 2 (ARDSIM DVD WRITER).", "INFO You have 0 minutes (0 min, 0).",
        "INFO last line without newline"}},
      {"DVD medium names itself", "Insert a CD-R(W) now\n", "DVD+R", {"INFO Insert a DVD+R now"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(config().waitForCDFile().cString());
    if (c.file) writeFile(config().waitForCDFile().str(), c.file);
    Pair pair;
    DVDplusRW server(pair.serverFd);
    server.options.medium = c.medium;
    int index = server.waitForWriter(server.connectionNo * 100, "DVD+R", 0);
    ASSERT_EQ(index, 1);
    Job job = server.jobOn(index);
    reservation::insertMediumPrompt(job);
    server.releaseWriter(index);
    // Compares all the client got, so a claim with no other job ahead must send nothing.
    EXPECT_EQ(pair.client->drain(), c.expected);
  }
}

// reserve() returns when a disc is found. It throws when the time runs out, when the client
// cancels and when the client goes away.
TEST_F(WriterWaitTest, ReservationOutcomes) {
  struct Case {
    const char* name;
    const char* answer;  // what the drive says to TEST UNIT READY
    // nullptr sends nothing, an empty string closes the client's sending side, and other text is
    // sent as it is.
    const char* clientSends;
    const char* error;  // nullptr: accepted
    bool loads;         // the tray is closed at the end
  };
  const Case cases[] = {
      {"a disc is there", "ready", nullptr, nullptr, false},
      {"time-out with the tray open", "open", nullptr, "reservation timeout", true},
      {"cancel", "open", "cancel\n", "reservation cancelled", true},
      {"client gone", "open", "", "reservation cancelled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetCalls();
    ::unlink(config().waitForCDFile().cString());
    setCdrecordAnswer(c.answer);
    Pair pair;
    ConnectionProbe<DVDplusRW> server(pair.serverFd);
    server.openCommands = 1;
    server.clientHost = "pc7";
    server.peerName = "10.0.0.7";
    int index = server.waitForWriter(server.connectionNo * 100, "CD-R", 0);
    Job job = server.jobOn(index);
    // The input is sent before reserve() starts, so the outcome does not depend on the timing
    // between two threads.
    if (c.clientSends && *c.clientSends)
      pair.client->send(c.clientSends);
    else if (c.clientSends)
      pair.client->shutdownWrite();
    auto started = std::chrono::steady_clock::now();
    std::string error;
    try {
      reservation::reserve(job);
    } catch (const Exception& e) {
      error = e.message.str();
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(error, c.error ? c.error : "");
    // A failed reservation leaves the writer claimed; releasing it is up to the caller, as done
    // below.
    EXPECT_EQ(job.writer.state.load(), kReserved);
    EXPECT_GT(job.writer.reservationDeadline.load(), 0);
    EXPECT_EQ(job.medium.blank, -1);  // reset, not yet read
    // The holder shown on the status pages, after the claim and again
    // after the reservation; the connection's own names stay as they are.
    EXPECT_EQ(job.writer.ownerLabel().str(), "pc7@10.0.0.7");
    EXPECT_EQ(server.clientHost.str(), "pc7");
    EXPECT_EQ(server.peerName.str(), "10.0.0.7");
    server.releaseWriter(index);
    EXPECT_LT(seconds.count(), 15);

    auto lines = pair.client->drain();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO Please insert a CD-R!");
    EXPECT_EQ(lines[1], "HINT writer reserved");
    if (!c.error) {
      EXPECT_EQ(lines.back(), "HINT CD detected");
    }
    auto calls = cdrecordCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "dev=0,0,0 -inq -V");
    // Compares two truth values: the last call is the load in the cases that gave up with an open
    // tray, and must not be when a disc was found.
    EXPECT_EQ(calls.back() == "dev=0,0,0 -load", c.loads) << calls.back();
  }
}

// A drive that already has a disc is opened all the same when ejectOnReservation is on. The
// inquiry comes before it, hence -eject as the second call.
TEST_F(WriterWaitTest, EjectOnReservationOpensTheTrayFirst) {
  load("logLevel = 1\nwaitForCD = 0\nejectOnReservation = on\n",
       {writer("ARDSIM CD WRITER", {16, 8, 4, 0, 0, 0, 0, 0}, 0)});
  setCdrecordAnswer("ready");
  Pair pair;
  DVDplusRW server(pair.serverFd);
  int index = server.waitForWriter(server.connectionNo * 100, "CD-R", 0);
  Job job = server.jobOn(index);
  reservation::reserve(job);
  server.releaseWriter(index);
  auto calls = cdrecordCalls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "dev=0,0,0 -inq -V");
  EXPECT_EQ(calls[1], "dev=0,0,0 -eject");
}

// noDisc() returns 0 when a disc is there, otherwise 1. An open tray settles it with one inquiry,
// as there is nothing to open. A closed empty drive is asked twice; with openTray set, the eject
// adds its own inquiry and the -eject, four calls in all.
TEST_F(WriterWaitTest, NoDiscWaitsThenOpensTheTrayOfAClosedEmptyDrive) {
  struct Case {
    const char* answer;
    bool openTray;
    int expected;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"ready", true, 0, {"dev=0,0,0 -inq -V"}},
      {"open", true, 1, {"dev=0,0,0 -inq -V"}},
      // Round one waits a second; round two opens the tray (eject asks first).
      {"closed", true, 1, {"dev=0,0,0 -inq -V", "dev=0,0,0 -inq -V", "dev=0,0,0 -inq -V", "dev=0,0,0 -eject"}},
      {"closed", false, 1, {"dev=0,0,0 -inq -V", "dev=0,0,0 -inq -V"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.answer << (c.openTray ? " open tray" : ""));
    forgetCalls();
    setCdrecordAnswer(c.answer);
    Pair pair;
    DVDplusRW server(pair.serverFd);
    int index = server.waitForWriter(server.connectionNo * 100, "CD-R", 0);
    Job job = server.jobOn(index);
    EXPECT_EQ(inspection::noDisc(job, c.openTray), c.expected);
    server.releaseWriter(index);
    EXPECT_EQ(cdrecordCalls(), c.calls);
  }
}

// jobOn(0) is used here without a claim. Both tray calls must then leave cdrecord alone, even for
// an inquiry, since the drive may belong to another job.
TEST_F(WriterWaitTest, TraysOfWritersNotHeldStayAlone) {
  Pair pair;
  DVDplusRW server(pair.serverFd);
  Job job = server.jobOn(0);
  inspection::eject(job);
  inspection::load(job);
  EXPECT_TRUE(cdrecordCalls().empty());
}

// One connection holds writer 2 while the test sets its state, percentage and deadline directly; a
// second connection, which holds nothing, sends the report.
TEST_F(WriterWaitTest, StatusReportTellsEveryWritersState) {
  struct Case {
    const char* name;
    bool showUsers;
    int state;
    int percent;
    // Added to the current time to give the deadline. The time left stops at zero, so -30 shows
    // 00:00:00, and hours wrap at 24: 25 * 3600 + 61 seconds are 25:01:01 and show as 01:01:01.
    int secondsLeft;
    std::string expected;  // the line for writer 2
    std::string ticked;    // the same when the clock ticked meanwhile
  };
  const Case cases[] = {
      {"free", true, kFree, 0, 0, "199 2 ARDSIM DVD WRITER free"},
      {"reserved", true, kReserved, 0, 90, "199 2 ARDSIM DVD WRITER reserved by pc9@10.0.0.9 00:01:30",
       "199 2 ARDSIM DVD WRITER reserved by pc9@10.0.0.9 00:01:29"},
      {"reserved, users hidden", false, kReserved, 0, 90, "199 2 ARDSIM DVD WRITER reserved 00:01:30",
       "199 2 ARDSIM DVD WRITER reserved 00:01:29"},
      {"reservation over", true, kReserved, 0, -30, "199 2 ARDSIM DVD WRITER reserved by pc9@10.0.0.9 00:00:00"},
      {"a day and more wraps", false, kReserved, 0, 25 * 3600 + 61, "199 2 ARDSIM DVD WRITER reserved 01:01:01",
       "199 2 ARDSIM DVD WRITER reserved 01:01:00"},
      {"blanking", true, kBlanking, 7, 0, "199 2 ARDSIM DVD WRITER blanking 7%"},
      {"image", true, kMakingImage, 50, 0, "199 2 ARDSIM DVD WRITER creating image 50%"},
      {"writing", true, kWriting, 42, 0, "199 2 ARDSIM DVD WRITER writing 42%"},
      {"fixating", true, kFixating, 99, 0, "199 2 ARDSIM DVD WRITER fixating 99%"},
      {"verifying", true, kVerifying, 100, 0, "199 2 ARDSIM DVD WRITER verifying 100%"},
      {"reading", true, kReading, 3, 0, "199 2 ARDSIM DVD WRITER reading 3%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(std::string("logLevel = 1\nshowUsers = ") + (c.showUsers ? "on" : "off") + "\n",
         {writer("ARDSIM CD WRITER", {16, 8, 4, 0, 0, 0, 0, 0}, 0),
          writer("ARDSIM DVD WRITER", {16, 4, 4, 0, 0, 0, 4, 4}, 1)});
    Pair holderPair;
    Pair pair;
    Server holder(holderPair.serverFd);
    holder.clientHost = "pc9";
    holder.peerName = "10.0.0.9";
    int index = holder.waitForWriter(holder.connectionNo * 100, "DVD+R", 0);
    ASSERT_EQ(index, 1);
    WriterState& w = writerTable().at(index);
    w.state.store(c.state);
    w.percent.store(c.percent);
    w.reservationDeadline.store(std::time(nullptr) + c.secondsLeft);
    {
      ServerPro waiting(pair.serverFd);
      waiting.idle();
    }
    // Puts back the state the claim had left, since the test overwrote it, in one case with kFree,
    // while the holder still owned the writer.
    w.state.store(kReserved);
    holder.releaseWriter(index);
    auto lines = pair.client->drain();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "199 1 ARDSIM CD WRITER free");
    // A second may pass between storing the deadline and the report, so 00:01:29 is accepted as
    // well as 00:01:30.
    if (c.ticked.empty() || lines[1] != c.ticked) {
      EXPECT_EQ(lines[1], c.expected);
    }
  }
}

// A worker whose wait for a writer fails must still set its done flag and leave the queue, or code
// waiting for the flag would not learn that it ended.
TEST_F(WriterWaitTest, AHelperWorkerThatFailsStillReportsDone) {
  Pair pair;
  DVDplusRW server(pair.serverFd);
  server.options.medium = "DVD-R";  // no writer writes it
  server.workerDone[3].store(false);
  // The thread takes over the Worker, which works on the server by reference, so the server has to
  // outlive it. The 3 in the entry matches the index of its workerDone flag.
  ASSERT_EQ(Thread::start(std::make_unique<Worker>(server, server.connectionNo * 100 + 3)), 0);
  // Polls for up to 100 * 50 ms, five seconds, as the test has no handle to join the thread by.
  for (int i = 0; i < 100 && !server.workerDone[3].load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.workerDone[3].load());
  EXPECT_EQ(writerQueues().getRank(server.connectionNo * 100 + 3), Queue::kAbsent);
  // Helpers never write to the client.
  EXPECT_TRUE(pair.client->drain().empty());
}

}  // namespace

// A line is accepted if its sender holds the writer, and delivered if the taker is the connection
// that sent it. 0 means no connection, so 0 and 0 are not a match.
TEST(WriterState, ForwardedLinesReachOnlyTheHoldersConnection) {
  struct Case {
    const char* name;
    int holder;  // connection holding the writer, 0 none
    int sender;
    int taker;  // the connection whose worker takes the line
    bool kept, taken;
  } cases[] = {
      {"own job", 7, 7, 7, true, true},
      {"another job's writer", 7, 8, 7, false, false},
      {"a free writer", 0, 8, 8, false, false},
      {"no connection", 0, 0, 0, false, false},
      // Left by a job whose connection gave the writer up since.
      {"an earlier holder's line", 7, 7, 9, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterState w;
    w.ownerConnection = c.holder;
    EXPECT_EQ(w.forwardCommand("W3 cancel", c.sender), c.kept);
    // Hands the writer over between sending and taking. A line sent by 7 was accepted, yet 9 must
    // not get it, or it would act on a cancel meant for the earlier job.
    w.ownerConnection = c.taker;
    EXPECT_EQ(w.takeForwardedCommand(c.taker).str(), c.taken ? "W3 cancel" : "");
    EXPECT_EQ(w.takeForwardedCommand(c.taker).str(), "") << "taken once";
  }
}
