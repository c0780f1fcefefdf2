// What the holder of a writer learns about the medium, with a cdrecord and
// an ARDverify stand-in: "-msinfo", the table of contents, and the medium
// checks with user IDs that decide whether a disc is taken or ejected.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "queues/WriterTable.h"
#include "recording/Job.h"
#include "recording/MediumInspection.h"
#include "recording/ServerPro.h"
#include "server/Server.h"

using queuetest::Installation;
using queuetest::Pair;
using queuetest::writer;

namespace {

// A disc with two tracks. The last one starts at block 11702, which is the session start expected
// below and the block from which the ISO header is read; the lead-out at 30000 must not be taken
// for a track.
const char* const kDataTOC =
    "Driver flags   : MMC-3 SWABAUDIO BURNFREE\n"
    "first: 1 last 2\n"
    "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"
    "track:   2 lba:     11702 (    46808) 02:38:02 adr: 1 control: 4 mode: 1\n"
    "track:lout lba:     30000 (   120000) 06:42:00 adr: 1 control: 4 mode: -1\n";

// The output of a real tool (tests/data/realtools), without the lines
// that describe the transcript.
std::string realtool(const std::string& name) {
  // Only the "# " lines at the top are cut off; the tool's own output starts at the first line
  // without that mark.
  std::string text = readWholeFile(std::string(ARD_TEST_DATA) + "/realtools/" + name).value_or("");
  while (text.rfind("# ", 0) == 0) text.erase(0, text.find('\n') + 1);
  return text;
}

// The fixture has a single CD writer with ordinal 0, which is where "dev=0,0,0" and "/dev/sr0" in
// the expected calls come from.
class MediumInspectionTest : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    configure("");
  }
  // Extra lines go after the fixed ones. Each call loads the configuration again and rebuilds the
  // writer queues, so it belongs before a reservation, not inside one.
  void configure(const std::string& more) {
    load("logLevel = 1\nDVDSupport = off\nejectOnReservation = off\n" + more,
         {writer("ARDSIM CD WRITER", {16, 8, 4, 0, 0, 0, 0, 0}, 0)});
  }

  // A connection of class C holding writer 0 for the body, which gets the
  // connection and the steps' context on that writer.
  template <typename C, typename F>
  std::vector<std::string> holding(F body) {
    // The pair is declared outside the inner block so that the client end outlives the server and
    // can still be read after the server is gone.
    Pair pair;
    {
      C server(pair.serverFd);
      // The entry is the connection number times 100, as the queues expect it. With one idle
      // writer the reservation succeeds at once with index 0.
      int index = server.waitForWriter(server.connectionNo * 100, "CD-R", 0);
      EXPECT_EQ(index, 0);
      Job job = server.jobOn(index);
      // The body starts with an unknown medium, whatever the reservation may have found out about
      // it.
      job.medium = MediumInfo();
      // Calls made while reserving are dropped, so the tests can compare the whole call log with
      // what the body alone caused.
      forgetCalls();
      body(server, job);
      // The writer has to be given back before the server goes, as the next row reserves the same
      // one.
      server.releaseWriter(index);
    }
    return pair.client->drain();
  }
};

TEST_F(MediumInspectionTest, MsinfoGivesTheSessionOffsetsInKilobytes) {
  // The tool prints the start of the last session and the next writable block. The client gets
  // both in kilobytes, at 2 per block: 11702,18602 becomes 23404 37204. The first line made up of
  // two numbers counts, so "0,2" wins over the "3,4,5" after it. A next block before the start, as
  // in 11702,100, is refused.
  struct Case {
    const char* output;
    // Both stay at -1 when the query fails, which keeps "unknown" apart from the 0 and 0 of a
    // blank disc.
    long long start, next;
    const char* hint;  // nullptr: fails
    const char* error;
  };
  const Case cases[] = {
      {"0,11702\n", 0, 11702, "HINT msinfo 0 23404", nullptr},
      {"11702,18602\nsome more\n", 11702, 18602, "HINT msinfo 23404 37204", nullptr},
      // wodim's warning about a pseudo-SCSI address comes first.
      {"WARNING: the deprecated pseudo SCSI syntax found as device specification.\n"
       "Support for that may cease in the future versions of wodim. For now,\n"
       "the device will be mapped to a block device file where possible.\n"
       "Run \"wodim --devices\" for details.\n0,28495\n",
       0, 28495, "HINT msinfo 0 56990", nullptr},
      {"wodim: Cannot read session offset\n", 0, 0, "HINT msinfo 0 0", nullptr},  // a blank disc
      // Unknown numbers are no reason to write a session for block 0.
      {"", -1, -1, nullptr, "cannot read the multi-session information of the disc: cdrecord printed nothing"},
      {"cdrecord: Input/output error. read track info: scsi sendcmd: no error\n", -1, -1, nullptr,
       "cannot read the multi-session information of the disc: no numbers, exit status 0"},
      {"wodim: No such file or directory. \nCannot open SCSI driver!\n", -1, -1, nullptr,
       "cannot read the multi-session information of the disc: Cannot open SCSI driver! (No such file or directory)"},
      {"0,2\n3,4,5\n", 0, 2, "HINT msinfo 0 4", nullptr},
      {"12,99999999999999\n", -1, -1, nullptr,
       "cannot read the multi-session information of the disc: no numbers, exit status 0"},
      {"11702,100\n", -1, -1, nullptr, "invalid session offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    setToolOutput("msinfo", c.output);
    std::string error;
    // A value that no row expects, so a body that never ran cannot pass for a result.
    long long start = -9, next = -9;
    auto lines = holding<DVDplusRW>([&](DVDplusRW&, Job& job) {
      // The exception is caught inside the body: the fields can still be read afterwards, and
      // holding() goes on to release the writer.
      try {
        inspection::msinfoQuery(job);
      } catch (const Exception& e) {
        error = e.message.str();
      }
      start = job.medium.sessionStart;
      next = job.medium.nextWritable;
    });
    // Rows without an error expect an empty text, so an unexpected exception fails here and shows
    // its message.
    EXPECT_EQ(error, c.error ? c.error : "");
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(next, c.next);
    // A failed query sends the client no HINT at all, not even one with zeros.
    EXPECT_EQ(lines, c.hint ? std::vector<std::string>{c.hint} : std::vector<std::string>{});
    // One call in every row: a failure is not tried again.
    EXPECT_EQ(cdrecordCalls(), std::vector<std::string>{"dev=0,0,0 -msinfo"});
  }
}

TEST_F(MediumInspectionTest, TableOfContentsTellsBlankSessionStartAndBurnFree) {
  struct Case {
    const char* name;
    const char* toc;
    const char* mediumType;
    int blank;            // as both readers store it (ServerPro: -1 for DVDs)
    // The start of the last track listed, or -1 when there is none. Block 0 is a real start, as on
    // a disc with one session.
    long long lastStart;  // ServerPro's session start
    // Only a flags line that lacks BURNFREE turns it off. Output without such a line, as from the
    // real wodim, leaves it on.
    bool burnFree;
    const char* transcript = nullptr;  // instead of toc
  };
  const Case cases[] = {
      {"blank", "Driver flags   : MMC-3 SWABAUDIO BURNFREE\n", "CD-R", 1, -1, true},
      {"two tracks", kDataTOC, "CD-R", 0, 11702, true},
      {"no burn-free", "Driver flags   : MMC-3 SWABAUDIO\ntrack:   1 lba: 0 (0) 00:02:00\n", "CD-R", 0, 0, false},
      {"flags without BURNFREE", "Driver flags   : MMC\n", "CD-RW", 1, -1, false},
      {"DVD blank state comes from elsewhere", kDataTOC, "DVD+R", -1, 11702, true},
      // What the real wodim prints (there is no flags line with -toc alone).
      {"a blank CD-R", nullptr, "CD-R", 1, -1, true, "synth/toc-blank.txt"},
      {"a CD-R with one session", nullptr, "CD-R", 0, 0, true, "synth/toc-cd-one-session.txt"},
      {"a DVD+R with three sessions", nullptr, "DVD+R", -1, 1339392, true,
       "wodim/toc-dvd+r-3sessions-prodvd-lkml2004.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with a transcript have a null toc, so the transcript has to be looked at first.
    std::string toc = c.transcript ? realtool(c.transcript) : c.toc;
    setToolOutput("toc", toc);
    int blankBase = -5, blankPro = -5;
    long long start = -5;
    bool burnFree = !c.burnFree;
    holding<ServerPro>([&](DVDplusRW& s, Job& job) {
      // No -atip query runs in this body, so the type is set by hand. The DVD rows depend on it:
      // the same table of contents gives a different blank state for a DVD+R than for a CD-R.
      job.medium.mediumType = c.mediumType;
      inspection::readTOC(job);
      blankBase = job.medium.blank;
      // Back to unknown, so that the next value is the work of ServerPro's reader and not left
      // over from the first one.
      job.medium.blank = -1;
      s.readTOC(job);  // ServerPro's
      blankPro = job.medium.blank;
      start = job.medium.sessionStart;
      // Burn-free is kept with the writer, not with the medium, unlike the other results read
      // here.
      burnFree = job.writer.burnFree.load();
    });
    // For DVDs the two readers differ: the plain one finds tracks and stores 0, ServerPro's leaves
    // the -1 in place.
    EXPECT_EQ(blankBase, c.blank == -1 ? 0 : c.blank);
    EXPECT_EQ(blankPro, c.blank);
    EXPECT_EQ(start, c.lastStart);
    EXPECT_EQ(burnFree, c.burnFree);
  }
}

TEST_F(MediumInspectionTest, UserIdsDecideWhichDiscsAreTaken) {
  // The key stands between "Key: " and the next comma and is compared whole, without regard to
  // case: "abcd" does not match "abc", and "Key: abc" with no comma matches nothing. These checks
  // come after the table of contents has shown whether the disc is blank.
  struct Case {
    const char* name;
    const char* toc;
    const char* preparer;  // nullptr: ARDverify finds none
    // This key alone decides whether a disc that has one is taken.
    const char* acceptKey;
    // This one only decides how much a refused client is told. With a disc key of XYZ, a client
    // writing with "xyz" reads "903 XYZ", spelled as on the disc, and any other client an empty
    // "903 ".
    const char* writeKey;  // the key this client writes with
    // The first flag concerns blank discs only (902), the second only written discs on which no
    // key is found (904).
    bool rejectEmptyCD, rejectWithoutUserID;
    bool ok;
    std::vector<std::string> replies;  // the lines after the two HINTs of the reading
  };
  const std::string notEmpty = "HINT Medium not empty. Reading user ID...";
  const Case cases[] = {
      {"blank", "", nullptr, "", "", false, false, true, {}},
      {"blank refused", "", nullptr, "", "", true, false, false, {"902 medium is blank -> eject"}},
      {"right key", kDataTOC, "Key: abc, ARDserver Pro 2.6.5b", "abc", "abc", false, false, true, {notEmpty}},
      {"right key in capitals",
       kDataTOC,
       "KEY: ABC, ARDSERVER PRO 2.6.5B",
       "abc",
       "abc",
       false,
       false,
       true,
       {notEmpty}},
      // A stranger learns that the disc has a key, not which one.
      {"wrong key",
       kDataTOC,
       "KEY: XYZ, ARDSERVER PRO 2.6.5B",
       "abc",
       "abc",
       false,
       false,
       false,
       {notEmpty, "903 ", "905 invalid user ID -> eject"}},
      {"a longer key is another key",
       kDataTOC,
       "Key: abcd, ARDserver",
       "abc",
       "abc",
       false,
       false,
       false,
       {notEmpty, "903 ", "905 invalid user ID -> eject"}},
      {"a shorter write key is another key",
       kDataTOC,
       "Key: abcd, ARDserver",
       "",
       "abc",
       false,
       false,
       false,
       {notEmpty, "903 ", "905 invalid user ID -> eject"}},
      // The client that writes with the disc's key may accept the disc.
      {"own key, not accepted",
       kDataTOC,
       "Key: xyz, ARDserver",
       "",
       "xyz",
       false,
       false,
       false,
       {notEmpty, "903 xyz", "905 invalid user ID \"xyz\" -> eject"}},
      {"own key in capitals",
       kDataTOC,
       "KEY: XYZ, ARDSERVER",
       "abc",
       "xyz",
       false,
       false,
       false,
       {notEmpty, "903 XYZ", "905 invalid user ID \"XYZ\" -> eject"}},
      {"key without its end",
       kDataTOC,
       "Key: abc",
       "abc",
       "abc",
       false,
       false,
       false,
       {notEmpty, "903 ", "905 invalid user ID -> eject"}},
      {"no key", kDataTOC, "ARDserver Pro 2.6.5b", "", "", false, false, true, {notEmpty}},
      {"no key refused",
       kDataTOC,
       "ARDserver Pro 2.6.5b",
       "",
       "",
       false,
       true,
       false,
       {notEmpty, "904 no user ID -> eject"}},
      {"no header at all", kDataTOC, nullptr, "", "", false, true, false, {notEmpty, "904 no user ID -> eject"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setToolOutput("toc", c.toc);
    ::unlink((root + "/preparer").c_str());
    if (c.preparer) setToolOutput("preparer", c.preparer);
    // Starts as the opposite of the expected answer, so the row fails if the body does not set it.
    bool ok = !c.ok;
    auto lines = holding<ServerPro>([&](DVDplusRW& s, Job& job) {
      // The options are set after the reservation and straight on the server object, as if the
      // client had sent them in this session.
      s.options.acceptKey = c.acceptKey;
      s.options.writeProtectionKey = c.writeKey;
      s.options.rejectEmptyCD = c.rejectEmptyCD;
      s.options.rejectWithoutUserID = c.rejectWithoutUserID;
      ok = s.isMediumOK(job);
    });
    EXPECT_EQ(ok, c.ok);
    // Must stop the test when nothing arrived: lines[0] and begin() + 1 below need at least one
    // line.
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "HINT Medium detected. Reading TOC...");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.replies);
    auto calls = cdrecordCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "dev=0,0,0 -v -atip") << "what the medium is, first";
    EXPECT_EQ(calls[1], "dev=0,0,0 -toc");
    // A rejected disc is ejected (the tray state is asked first).
    EXPECT_EQ(calls.back() == "dev=0,0,0 -eject", !c.ok) << calls.back();
    // A blank disc has no session whose header could be read, so ARDverify must not be started for
    // it.
    if (std::string(c.toc).empty()) {
      EXPECT_TRUE(verifyCalls().empty());
    } else {
      // The header of the last session is read.
      EXPECT_EQ(verifyCalls(), std::vector<std::string>{"-readISOHeader 11702 /dev/sr0"});
    }
  }
}

TEST_F(MediumInspectionTest, MediumTypeAndPlainRulesWithoutWriteProtection) {
  // The type is compared first: the wrong disc is refused before its table of contents is
  // announced, even with write protection on. Without write protection no keys are read, and
  // rejectWithoutUserID comes to mean that only a blank disc will do.
  struct Case {
    const char* name;
    bool writeProtection;
    const char* medium;  // the option
    const char* toc;
    bool rejectWithoutUserID;
    bool ok;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {"wrong type", true, "CD-RW", kDataTOC, false, false, {"901 CD-R", "901 CD-RW expected, CD-R found -> eject"}},
      {"right type, no protection", false, "CD-R", kDataTOC, false, true, {}},
      {"written disc, blank wanted", false, "", kDataTOC, true, false, {"HINT not empty -> eject"}},
      {"blank disc, blank wanted", false, "", "", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before holding(), because loading replaces the writer queues in which the reservation
    // is made.
    configure(std::string("writeProtection = ") + (c.writeProtection ? "on" : "off") + "\n");
    setToolOutput("toc", c.toc);
    bool ok = !c.ok;
    auto lines = holding<ServerPro>([&](DVDplusRW& s, Job& job) {
      s.options.medium = c.medium;
      s.options.rejectWithoutUserID = c.rejectWithoutUserID;
      ok = s.isMediumOK(job);
    });
    EXPECT_EQ(ok, c.ok);
    // The whole conversation is compared: without write protection the client sees no "Medium
    // detected" line either.
    EXPECT_EQ(lines, c.replies);
    EXPECT_TRUE(verifyCalls().empty());
  }
}

TEST_F(MediumInspectionTest, EjectLeavesAnOpenEmptyTrayAlone) {
  // The tray state is asked with "-inq -V" before anything moves. Only "no medium, tray open"
  // stops the eject; a closed tray is opened even when no medium is reported in it.
  struct Case {
    const char* answer;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"open", {"dev=0,0,0 -inq -V"}},
      {"closed", {"dev=0,0,0 -inq -V", "dev=0,0,0 -eject"}},
      {"ready", {"dev=0,0,0 -inq -V", "dev=0,0,0 -eject"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Set before the reservation, which therefore has to succeed with each of these tray states as
    // well.
    setCdrecordAnswer(c.answer);
    holding<DVDplusRW>([](DVDplusRW&, Job& job) { inspection::eject(job); });
    EXPECT_EQ(cdrecordCalls(), c.calls);
  }
}

TEST_F(MediumInspectionTest, PreparerCarriesTheWriteProtectionKey) {
  Pair pair;
  ServerPro server(pair.serverFd);
  // Without a key the text passes through unchanged.
  EXPECT_EQ(server.decoratePreparer("ARDserver Pro 2.6.5b").str(), "ARDserver Pro 2.6.5b");
  server.options.writeProtectionKey = "abc";
  // The comma written after the key is what ends it when the disc is read back; the user ID test
  // above refuses a key that lacks it.
  EXPECT_EQ(server.decoratePreparer("ARDserver Pro 2.6.5b").str(), "Key: abc, ARDserver Pro 2.6.5b");
}

TEST_F(MediumInspectionTest, FeatureAnnouncementFollowsTheServersOwn) {
  // Each option adds its own line, independent of the others, and the order of the lines is fixed.
  struct Case {
    std::string config;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"DVDSupport = on\nmanagedAccounts = on\nwriteProtection = on\n",
       {"HINT DVD-R DVD-RW DVD+R DVD+RW", "HINT managedAccounts", "HINT writeProtection"}},
      {"DVDSupport = off\nmanagedAccounts = off\nwriteProtection = on\n", {"HINT writeProtection"}},
      {"DVDSupport = on\nmanagedAccounts = off\nwriteProtection = off\n", {"HINT DVD-R DVD-RW DVD+R DVD+RW"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    load("logLevel = 1\n" + c.config, {writer("DVD WRITER", {16, 8, 4, 0, 2, 2, 2, 2}, 0)});
    // Two connections under the same configuration, one for the plain server and one for
    // ServerPro, so that their greetings can be compared.
    Pair plain;
    Pair pro;
    {
      Server base(plain.serverFd);
      base.setDefaults();
      ServerPro server(pro.serverFd);
      server.setDefaults();
    }
    // What the plain server really sent is the start of the expectation. A change to its own lines
    // therefore does not break this test; lines that ServerPro puts before or between them do.
    std::vector<std::string> expected = plain.client->drain();
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(pro.client->drain(), expected);
  }
}

}  // namespace
