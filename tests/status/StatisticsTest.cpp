/*
 * Checks the log files that sessions, connections and running jobs leave behind, and the history
 * and totals read back from them. A test fills a connection and the medium of writer 0, lets the
 * statistics functions write their lines, and compares the text. It then clears the in-memory
 * status and calls load() to act out a restart, which moves the totals from "since start" to
 * "before start". Status, writer table and job registry are shared by all tests, so whatever a
 * test changes there has to be reset.
 */
#include "status/Statistics.h"

#include <gtest/gtest.h>
#include <regex>

#include "../web/WebFixture.h"
#include "core/Files.h"
#include "queues/JobRegistry.h"
#include "queues/WriterTable.h"
#include "server/Server.h"
#include "status/JobJournal.h"
#include "status/Status.h"

using webtest::contains;
using webtest::readFile;

namespace {

// Works on the log directory of a temporary installation and puts a script in the place of the
// mail program, so that mails end up in a file the tests can read.
class StatisticsFiles : public webtest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    status().clear();
    ::setenv("ARDENTIS_MAIL_PROGRAM", path("bin/mail").c_str(), 1);
    // The script appends each argument followed by a bar, then its standard input. A mail thus
    // reads as its arguments and body in one string. It needs mode 0755 to be executable.
    webtest::writeFile(path("bin/mail"),
                       "#!/bin/sh\nprintf '%s|' \"$@\" >> " + path("mails") + "\ncat >> " + path("mails") + "\n", 0755);
  }
  void TearDown() override {
    // The medium sits in the global writer table and would otherwise carry over into the next
    // test.
    writerTable().at(0).medium = MediumInfo();
    status().clear();
    Installation::TearDown();
  }
  std::string sessions() { return readFile(path("log/sessions")); }
  // Reads as "<missing>" when no mail was sent, because the script never created the file.
  std::string mails() { return readFile(path("mails")); }
  // A finished connection as a burn job leaves it.
  std::unique_ptr<statistics::Connection> connection(const char* user) {
    // The times are chosen for their differences: the connection began 3700 s ago (01:01:40), and
    // the burn began 75 s after the session (00:01:15).
    auto server = std::make_unique<statistics::Connection>();
    server->userId = user;
    server->clientHost = "pc<1>";
    server->peerName = "10.0.0.5";
    server->startTime = std::time(nullptr) - 3700;
    server->sessionStartTime = std::time(nullptr) - 600;
    server->burnStartTime = server->sessionStartTime + 75;
    server->bytesReceived = 123456789;
    server->connectionNo = 7;
    return server;
  }
  // Describes the medium in writer 0. The logged size is (current - remaining) blocks of 2048
  // bytes, so 359847 and 300000 give 59847 blocks, or 122566656 bytes. The step began 125 s ago,
  // which is logged as 00:02:05.
  void medium(long long current, long long remaining, int erasable = 0) {
    MediumInfo& m = writerTable().at(0).medium;
    m = MediumInfo();
    m.blocksTotal = 2298496;
    m.blocksCurrent = current;
    m.blocksRemaining = remaining;
    m.erasable = erasable;
    m.manufacturerIndex = 13;
    m.writeSpeed = 8;
    m.stepStart = std::time(nullptr) - 125;
  }
};

}  // namespace

TEST_F(StatisticsFiles, SessionLinesAndTheirReadBack) {
  medium(2298496, 0);  // a full DVD: 4.6 GB
  auto job = connection("alice");
  statistics::writeSessionLine(*job, writerTable().at(0).medium, "SD", "OK");
  medium(359847, 300000, 1);
  // Fields are separated by blanks, so the blanks inside a result are written as underscores to
  // keep it one field.
  statistics::writeSessionLine(*job, writerTable().at(0).medium, "S", "write error: sense key 3");
  statistics::writeSessionLine(*job, writerTable().at(0).medium, "C", "done_with_underscores");

  std::string text = sessions();
  // The user is padded to 20 characters. The second duration runs up to now, hence the few seconds
  // of slack.
  static const std::regex line(
      "\\d{8} \\d\\d:\\d\\d:\\d\\d alice                00:01:15 00:02:0[5-9] (\\d+) (\\S+) (\\S+)\n");
  std::vector<std::string> sizes, kinds, results;
  // A line that does not match is passed over here and shows up as a missing element in the
  // comparisons below.
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    sizes.push_back((*it)[1]);
    kinds.push_back((*it)[2]);
    results.push_back((*it)[3]);
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"4707319808", "122566656", "122566656"})) << text;
  EXPECT_EQ(kinds, (std::vector<std::string>{"SD", "S", "C"}));
  EXPECT_EQ(results, (std::vector<std::string>{"OK", "write_error:_sense_key_3", "done_with_underscores"}));

  std::string cdinfos = readFile(path("log/CDinfos"));
  // The erasable flag decides between R and RW; the three numbers after it are the total, current
  // and remaining blocks.
  EXPECT_TRUE(contains(cdinfos, "13     -1   -1        unknown  R 2298496 2298496      0  8 OK\n")) << cdinfos;
  EXPECT_TRUE(contains(cdinfos, "13     -1   -1        unknown RW 2298496 359847 300000  8 write_error:_sense_key_3\n"))
      << cdinfos;

  // While running: the rows carry the client's host and address, escaped.
  EXPECT_EQ(status().historyCount(), 3);
  EXPECT_TRUE(contains(status().sessionsBlock().str(), "pc&lt;1&gt;@10.0.0.5"));
  // Only the session that ended with OK counts: 4707319808 bytes are 4489.25 MB, cut to 4489. The
  // failed one adds nothing.
  EXPECT_EQ(status().mbSinceStart(), 4489);

  // After a restart: sizes beyond 2 GB, blanks back in the results.
  status().clear();
  statistics::load();
  EXPECT_EQ(status().sessionsBeforeStart(), 1);
  EXPECT_EQ(status().sessionsSinceStart(), 0);
  EXPECT_EQ(status().mbBeforeStart(), 4489);
  std::string block = status().sessionsBlock().str();
  EXPECT_TRUE(contains(block, ">4489.2 MB</td>")) << block;
  EXPECT_TRUE(contains(block, ">write error: sense key 3</td>")) << block;
  // Reading back turns every underscore into a blank, including those the result had from the
  // beginning.
  EXPECT_TRUE(contains(block, ">done with underscores</td>")) << block;
  EXPECT_TRUE(contains(block, ">alice</td>")) << block;
}

TEST_F(StatisticsFiles, CopiesAndEarlyFailuresHaveNoDurationsFromTheEpoch) {
  medium(359847, 300000);
  // A start time of 0 means "never started". Subtracting it from a real time would give a duration
  // of decades, so 00:00:00 is expected for both.
  writerTable().at(0).medium.stepStart = 0;  // failed before any step started
  auto copy = connection("bob");
  copy->sessionStartTime = 0;  // a copy has no session
  statistics::writeSessionLine(*copy, writerTable().at(0).medium, "C", "reservation timeout");
  EXPECT_TRUE(contains(sessions(), " bob                  00:00:00 00:00:00 ")) << sessions();
}

TEST_F(StatisticsFiles, LoadingSkipsBadLinesAndCutsLongFields) {
  std::string longUser(300, 'u');
  webtest::writeFile(path("log/sessions"),
                     "20240101 10:00:00 bob 00:01:00 00:02:00 2048 S OK\n"
                     "20240101 10:05:00 bob 00:01:00 00:02:00 12x S OK\n"
                     "garbage\n"
                     "\n"
                     "20240102\t11:00:00\t" +
                         longUser +
                         "   00:00:01 00:00:02 3221225472 SD cdrecord_success\n"
                         "20240103 12:00:00 carol 00:00:01 00:00:02 -5 S OK\n"
                         "20240104 13:00:00 dave 00:00:01 00:00:02 1024 S\n" +
                         std::string(10000, 'x') + " y z a b 1 c d\n");
  statistics::load();
  // Kept are the first bob line, the long user, dave without a result, and the line of x's, which
  // has enough fields and a numeric size. The sizes "12x" and "-5", the garbage and the empty line
  // are dropped.
  EXPECT_EQ(status().historyCount(), 4);
  std::string block = status().sessionsBlock().str();
  // Fields are cut to 79 characters, so a run of 80 must not appear anywhere.
  EXPECT_TRUE(contains(block, ">" + std::string(79, 'u') + "</td>"));
  EXPECT_FALSE(contains(block, std::string(80, 'u')));
  EXPECT_TRUE(contains(block, ">3072.0 MB</td>")) << block;
  EXPECT_TRUE(contains(block, ">cdrecord success</td>"));
  EXPECT_TRUE(contains(block, ">" + std::string(79, 'x') + "</td>"));
  // Only bob's OK counts as a success; "cdrecord success" does not. His 2048 bytes round down to 0
  // MB.
  EXPECT_EQ(status().sessionsBeforeStart(), 1);
  EXPECT_EQ(status().mbBeforeStart(), 0);
}

TEST_F(StatisticsFiles, NoSessionsFile) {
  statistics::load();
  EXPECT_EQ(status().historyCount(), 0);
  EXPECT_EQ(status().sessionsBeforeStart(), 0);
  EXPECT_EQ(status().mbBeforeStart(), 0);
}

TEST_F(StatisticsFiles, FailuresAreMailedWhenAnAddressIsSet) {
  struct Case {
    const char* config;
    const char* result;
    bool mailed;
  } cases[] = {
      {"", "reservation timeout", false},
      {"eMailOnError=admin@example.org\n", "ok", false},
      {"eMailOnError=admin@example.org\n", "reservation timeout", true},
  };
  medium(0, 0);
  for (const Case& c : cases) {
    // The mails of the case before must go, or the check for a missing file would fail.
    SCOPED_TRACE(std::string(c.config) + c.result);
    ::unlink(path("mails").c_str());
    load(c.config);
    auto job = connection("bob");
    statistics::writeSessionLine(*job, writerTable().at(0).medium, "S", c.result);
    if (c.mailed) {
      // The mail body keeps the blanks of the result, unlike the line in the sessions file.
      static const std::regex mail(
          "-s\\|CD-Writer-Error\\|admin@example.org\\|\\d{8} \\d\\d:\\d\\d:\\d\\d bob S "
          "reservation timeout\n");
      EXPECT_TRUE(std::regex_match(mails(), mail)) << mails();
    } else {
      EXPECT_EQ(mails(), "<missing>");
    }
  }
  // The session line is written in all three cases, whether or not a mail goes out.
  EXPECT_EQ(webtest::count(sessions(), " S "), 3);
}

TEST_F(StatisticsFiles, ConnectionLines) {
  {
    auto job = connection("carol");
    statistics::writeConnectionLine(*job);
    // A connection writes its own line as it ends.
    Server ended(-1);
    // The object is destroyed at the closing brace, before the file is read. With the same start
    // time its duration also comes to about 01:01:40; having no user it is logged as unknown, with
    // 0 bytes.
    ended.startTime = job->startTime;
  }
  std::string text = readFile(path("log/connects"));
  static const std::regex lines(
      "\\d{8} \\d\\d:\\d\\d:\\d\\d carol                01:01:[34]\\d  123456789\n"
      "\\d{8} \\d\\d:\\d\\d:\\d\\d unknown              01:01:[34]\\d          0\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

// A client names its own identity (decoded, so it may hold blanks and line
// ends), and error texts may quote its file names: every record stays one
// line that reads back as itself.
TEST_F(StatisticsFiles, ClientTextKeepsEveryRecordOnItsLine) {
  // A complete, valid session line. If a line end got through, load() would count it as a second,
  // successful session of some 95 million MB.
  const std::string forged = "20240101 10:00:00 mallory 00:00:00 00:00:00 99999999999999 S OK";
  struct Case {
    const char* name;
    std::string user;
    std::string result;
    const char* shownUser;
    const char* shownResult;
  } cases[] = {
      {"line end in the identity", "pc\n" + forged, "no disc", "pc_20240101_10:00:00_mallory", "no disc"},
      {"blank in the identity", "two words", "OK", "two_words", "OK"},
      {"line end and tab in the result", "bob", "cannot open a\n" + forged, "bob",
       "cannot open a 20240101 10:00:00 mallory"},
      {"carriage return and tab in the result", "bob", "bad\r\tname", "bob", "bad  name"},
  };
  medium(10, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the three files, so the single line end found later belongs to its
    // own record.
    for (const char* file : {"log/sessions", "log/connects", "log/CDinfos"}) ::unlink(path(file).c_str());
    status().clear();
    auto job = connection("x");
    job->userId = c.user;
    statistics::writeSessionLine(*job, writerTable().at(0).medium, "S", c.result);
    statistics::writeConnectionLine(*job);
    for (const char* file : {"log/sessions", "log/connects", "log/CDinfos"})
      EXPECT_EQ(webtest::count(readFile(path(file)), "\n"), 1) << file << ": " << readFile(path(file));

    status().clear();
    statistics::load();
    EXPECT_EQ(status().historyCount(), 1);
    // The genuine record holds 5 blocks, or 10240 bytes, which is 0 MB; anything more would come
    // from the forged line.
    EXPECT_EQ(status().mbBeforeStart(), 0);
    std::string block = status().sessionsBlock().str();
    // Only the beginning of the cell is compared, since the rest of the forged text may follow it.
    EXPECT_TRUE(contains(block, std::string(">") + c.shownUser)) << block;
    EXPECT_TRUE(contains(block, std::string(">") + c.shownResult)) << block;
  }
}

TEST_F(StatisticsFiles, AMissingLogDirectorySkipsTheLines) {
  load("logDir=" + path("nowhere") + "\n");
  medium(10, 5);
  auto job = connection("eve");
  statistics::writeSessionLine(*job, writerTable().at(0).medium, "S", "OK");
  // A session that cannot be logged does not enter the history in memory either.
  EXPECT_EQ(status().historyCount(), 0);
}

TEST_F(StatisticsFiles, JobNumbersEndTheLineAndComeBack) {
  jobs().reset();
  medium(359847, 300000);
  auto job = connection("alice");
  JobRecord record;
  // The connection number links the two: the session line finds the job of its connection and
  // appends the id.
  record.connectionNo = job->connectionNo;
  long long id = jobs().accept(record);
  statistics::writeSessionLine(*job, writerTable().at(0).medium, "S", "reservation timeout");
  // Once the job is finished, the same connection has no job, and the next line ends without a
  // number.
  jobs().finish(id, "reservation timeout");
  std::string written = sessions();
  EXPECT_TRUE(contains(written, " S reservation_timeout " + std::to_string(id) + "\n")) << written;
  // No job: the line as before.
  statistics::writeSessionLine(*job, writerTable().at(0).medium, "C", "OK");
  EXPECT_TRUE(written.size() < sessions().size() && sessions().ends_with(" C OK\n")) << sessions();

  // A last field is taken as a job number only if a result stands before it, it consists of digits
  // and it fits the number type. 1e3 fails the second condition and the twenty nines the third, so
  // both stay part of the result.
  struct Case {
    const char* tail;  // after the size field
    const char* result;
    long long job;
  } cases[] = {
      {"S reservation_timeout 17", "reservation timeout", 17},
      {"S OK", "OK", 0},
      {"S OK 17 ", "OK", 17},
      {"S 17", "17", 0},  // a result alone is a result, whatever it looks like
      {"S write_error 1e3", "write error 1e3", 0},
      {"S write_error 99999999999999999999", "write error 99999999999999999999", 0},
      {"S", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    status().clear();
    // lastId() is compared below, so the number 17 of an earlier case must not linger.
    jobs().reset();
    webtest::writeFile(path("log/sessions"),
                       std::string("20240101 10:00:00 bob 00:01:00 00:02:00 2048 ") + c.tail + "\n");
    statistics::load();
    std::vector<HistoryEntry> h = status().history(10);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].result, c.result);
    EXPECT_EQ(h[0].jobId, c.job);
    // Numbers go on above the history's.
    EXPECT_EQ(jobs().lastId(), c.job);
  }
  jobs().reset();
}

TEST_F(StatisticsFiles, JobsADaemonLeftRunningComeBackAsInterrupted) {
  std::string jobs = path("log/jobs");
  std::vector<std::string> left;
  time_t requested = std::time(nullptr) - 60;
  {
    // The record exists as long as this object does. The 30 s between its two times come back as
    // the first duration of the history line.
    JobJournal running("joe", "S", 4194304, requested - 30, requested);
    // What a killed daemon leaves behind: the record as it is now.
    ASSERT_TRUE(listDirectory(jobs, left));
    ASSERT_EQ(left.size(), 1u);
    // The hard link gives the record a second name outside the jobs directory, so it survives when
    // the destructor removes the first.
    ASSERT_EQ(::link((jobs + "/" + left[0]).c_str(), path("log/left").c_str()), 0);
  }
  std::vector<std::string> after;
  ASSERT_TRUE(listDirectory(jobs, after));
  EXPECT_TRUE(after.empty()) << "a job that ends takes its record along";

  ASSERT_EQ(::rename(path("log/left").c_str(), (jobs + "/" + left[0]).c_str()), 0);
  // A record that the crash cut short is no history line.
  webtest::writeFile(jobs + "/job-cut", "20240101 10:00:00 cut");
  // Loading turns the whole record into an "interrupted" session line and removes both records,
  // the cut one without a trace in the history.
  statistics::load();
  std::string expected = JobJournal::dateText(requested) +
                         " joe                  00:00:30 00:00:00 4194304 S interrupted\n";
  EXPECT_EQ(sessions(), expected);
  after.clear();
  ASSERT_TRUE(listDirectory(jobs, after));
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(status().historyCount(), 1);
  EXPECT_TRUE(contains(status().sessionsBlock().str(), ">interrupted</td>"));
  // Read once: the next start finds nothing more to add.
  statistics::load();
  EXPECT_EQ(sessions(), expected);
}
