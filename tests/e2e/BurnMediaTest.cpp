// The medium side of the burn jobs end to end on the drive lab: user IDs in
// the preparer field and the discs they protect, the rejections of blank
// media and of media without an ID, blanking in its three modes, and disc
// copies with cdrecord and with cdrdao.
#include <regex>

#include "BurnSupport.h"
#include "TempTree.h"

namespace {

using burntest::BurnTest;
using burntest::makeImage;
using burntest::readFile;
using burntest::UserIdTest;
using e2e::Reply;

// Upper limit in milliseconds for a whole burn, blank or copy to answer, three minutes. The waits
// for a single prompt use shorter limits.
constexpr int kJobMs = 180000;

// The preparer field of the last session on the lab drive's disc.
std::string preparerOn(const std::string& device) {
  // Without a match the result is the marked isoinfo output, so a failed expectation shows what
  // the tool said instead of an empty string.
  e2e::ProgramResult r = e2e::runProgram({"/usr/bin/isoinfo", "-d", "-i", device});
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex("Data preparer id: ([^\n]*)"))) return m[1].str();
  return "<none: " + r.output + ">";
}

std::string lower(std::string text) {
  // The cast to unsigned char comes first because std::tolower is undefined for negative char
  // values.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Compares whole lines, not prefixes, so an expected "903 " matches only a line that ends right
// after the space.
bool hasLineIgnoringCase(const Reply& r, const std::string& line) {
  for (const auto& l : r.lines)
    if (lower(l) == lower(line)) return true;
  return false;
}

// The steps share one drive and run in order, most of them on the disc an earlier step left. The
// second is refused because the first wrote the key abc, and the third loads that same disc again
// to append. Reordering or dropping a row changes what the later ones find.
TEST_F(UserIdTest, DiscsCarryTheKeyAndTakeOnlyTheRightOne) {
  struct Step {
    const char* name;
    std::vector<std::vector<std::string>> lab;  // ardsim commands first
    std::vector<std::string> options;           // protocol commands before the burn
    std::vector<std::string> expectLines;       // among the reply lines
    const char* final;                          // nullptr: rejected, then cancelled
  };
  const Step steps[] = {
      {"a keyed first session", {{"insert", "0", "CD-R"}}, {"setWriteProtection abc"}, {}, "OK cdrecord success"},
      {"another key is refused",
       {},
       {"setAcceptKey xyz"},
       {"HINT Medium detected. Reading TOC...", "HINT Medium not empty. Reading user ID...", "903 ",
        "905 invalid user ID -> eject"},
       nullptr},
      {"the right key appends", {{"load", "0"}}, {"setAcceptKey abc"}, {}, "OK cdrecord success"},
      {"no ID, not demanded", {{"eject", "0"}, {"insert", "0", "CD-R"}}, {}, {}, "OK cdrecord success"},
      {"no ID, demanded", {}, {"setRejectWithoutUserID"}, {"904 no user ID -> eject"}, nullptr},
      {"blank refused",
       {{"eject", "0"}, {"insert", "0", "CD-R"}},
       {"setRejectEmptyCD"},
       {"902 medium is blank -> eject"},
       nullptr},
  };
  std::string device = instance().labDir() + "/dev/sr0";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& args : step.lab) sim(args);
    // The step name becomes part of the uploaded file's text, which lets the search further down
    // tell the two sessions on one disc apart.
    auto c = sessionWith(step.name);
    for (const auto& option : step.options) ASSERT_TRUE(c->command(option).ok()) << option;
    Reply r;
    if (step.final) {
      r = c->command("burnSession multi", kJobMs);
      EXPECT_EQ(r.final, step.final) << r.dump();
    } else {
      // A refused medium does not end the job: it goes on waiting for another one, so the test
      // reads line by line and ends the reservation itself with cancel.
      ASSERT_TRUE(c->sendLine("burnSession multi"));
      std::vector<std::string> seen;
      // Takes "905 " from "905 invalid user ID -> eject". readUntil compares case, so only the
      // code is used here and the full text is checked later without case. A rejected row
      // therefore needs at least one expected line, and the one that arrives last must stand last.
      std::string last = step.expectLines.back().substr(0, 4);  // the reply code
      ASSERT_TRUE(readUntil(*c, last, seen, 60000)) << ::testing::PrintToString(seen);
      // Hands the collected lines to the check below, which serves both branches.
      r.lines = seen;
      ASSERT_TRUE(c->sendLine("cancel"));
      EXPECT_EQ(c->readReply(30000).final, "ERR reservation cancelled");
    }
    // mkisofs may store the preparer in capitals: IDs compare without case.
    for (const auto& line : step.expectLines) EXPECT_TRUE(hasLineIgnoringCase(r, line)) << line << "\n" << r.dump();
    // These extra checks hang on the row's name; renaming the row without changing the string here
    // would skip them silently.
    if (std::string(step.name) == "a keyed first session") {
      std::string preparer = preparerOn(device);
      EXPECT_TRUE(std::regex_search(preparer, std::regex("^KEY: ABC, ", std::regex::icase))) << preparer;
    }
    if (std::string(step.name) == "the right key appends") {
      // Both sessions' files are on the disc.
      std::string disc = readFile(device);
      EXPECT_NE(disc.find("ardentis burn test a keyed first session"), std::string::npos);
      EXPECT_NE(disc.find("ardentis burn test the right key appends"), std::string::npos);
    }
  }
}

// With a single writer and ejectOnDone off, the medium is still in drive 0 when its state is read
// after the job.
class BlankTest : public BurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.labInit = {"--writers", "1", "--readers", "0"};
    o.config.push_back("ejectOnDone=off");
    return o;
  }
};

// The media go in already written from an image, so the state "blank" afterwards proves that the
// command erased something. The CD-R has to come out unchanged, still "closed".
TEST_F(BlankTest, BlankingInEveryMode) {
  struct Case {
    const char* command;
    const char* medium;
    // A nullptr accepts any error reply, whatever its text.
    const char* final;
    const char* after;  // the medium's state in ardsim status
  };
  const Case cases[] = {
      {"blank all", "CD-RW", "OK cdrecord success", "blank"},
      {"blank fast", "CD-RW", "OK cdrecord success", "blank"},
      {"blank session", "CD-RW", "OK cdrecord success", "blank"},
      {"blank fast", "CD-R", nullptr, "closed"},  // not rewritable
  };
  testsupport::TempTree scratch("ardblank");
  std::string image = makeImage(scratch.path(), "blank me");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.command) + " on " + k.medium);
    sim({"insert", "0", k.medium, "--from", image});
    auto c = instance().connect(e2e::Connection::Entry::kArdp);
    ASSERT_TRUE(c->greeting().ok());
    Reply r = c->command(k.command, kJobMs);
    if (k.final) {
      EXPECT_EQ(r.final, k.final) << r.dump();
      EXPECT_TRUE(r.hasLine("HINT cdrecord started")) << r.dump();
    } else {
      EXPECT_TRUE(r.error()) << r.dump();
    }
    std::string status = simStatus();
    // The leading newline and "0 " pin the match to drive 0's line, and since the dot does not
    // cross line ends, another drive's medium cannot satisfy it.
    EXPECT_TRUE(std::regex_search(status, std::regex(std::string("\\n0 .*medium=") + k.medium + " " + k.after)))
        << status;
    // The connection must still take commands after a blanking, including the refused one.
    EXPECT_EQ(c->command("noop").final, "OK ");
    sim({"eject", "0"});
  }
}

struct CopyCase {
  const char* name;
  bool copySupport;
  bool cdrdao;
  const char* final;
};

class BurnCopyTest : public BurnTest, public ::testing::WithParamInterface<CopyCase> {
 protected:
  // The switches come from the test parameter, so each case configures its own instance.
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTest::options();
    o.config.push_back(std::string("copySupport=") + (GetParam().copySupport ? "on" : "off"));
    o.config.push_back(std::string("cdrdao=") + (GetParam().cdrdao ? "on" : "off"));
    // Copying is offered once the reading drive has a known reading speed.
    o.config.push_back("device.TOSHIBADVD-ROMSD-R2102-1.CD=48");
    return o;
  }
};

TEST_P(BurnCopyTest, CopiesTheMasterOntoABlank) {
  const CopyCase& k = GetParam();
  std::string image = makeImage(instance().root(), "the master disc");
  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  Reply hello = c->greeting();
  ASSERT_TRUE(hello.ok()) << hello.dump();
  EXPECT_EQ(hello.hasLine("HINT copySupport"), k.copySupport) << hello.dump();
  // With copying switched off the command is refused at once, so no discs are needed.
  if (!k.copySupport) {
    EXPECT_EQ(c->command("burnCopy").final, k.final);
    return;
  }
  // The reading drive's tray opens for the master; the blank goes in after.
  ASSERT_TRUE(c->sendLine("burnCopy"));
  std::vector<std::string> seen;
  // The prefix stops before the drive number, so a prompt naming the wrong drive fails in the
  // exact match below, with its text shown, rather than by timeout.
  ASSERT_TRUE(readUntil(*c, "INFO Please insert the master CD", seen)) << ::testing::PrintToString(seen);
  EXPECT_TRUE(std::regex_match(
      seen.back(),
      std::regex("INFO Please insert the master CD into the drive No\\.1 \\(TOSHIBA DVD-ROM SD-R2102 1A15\\)")))
      << seen.back();
  // The master goes into lab drive 2, which the prompt calls No.1. Both writers get a blank, so
  // the test need not know which one the job picks.
  sim({"insert", "2", "CD-ROM", "--from", image});
  sim({"insert", "0", "CD-R"});
  sim({"insert", "1", "CD-R"});
  Reply r = c->readReply(kJobMs);
  EXPECT_EQ(r.final, k.final) << r.dump() << instance().log();
  // The copy holds the master's data; the master is still in its drive.
  int copies = 0;
  // The copy may still be in a writer or already ejected, so both places are counted for drives 0
  // and 1. Drive 2 is left out because the master there would match too. A finished copy in one
  // place gives 1, and a second burned disc would give 2.
  for (int n : {0, 1}) {
    std::string dev = instance().labDir() + "/dev/sr" + std::to_string(n);
    copies += readFile(dev).find("the master disc") != std::string::npos;
    e2e::ProgramResult archived = e2e::runProgram({"/usr/bin/grep", "-rlF", "the master disc",
                                                   instance().labDir() + "/drives/" + std::to_string(n) + "/ejected"});
    if (archived.status == 0) copies += static_cast<int>(burntest::linesOf(archived.output).size());
  }
  EXPECT_EQ(copies, 1) << simStatus();
  auto sessions = sessionsLines();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" C OK"), std::string::npos) << sessions[0];
}

// Both copying cases expect the same final line, even when cdrdao is switched on.
const CopyCase kCopyCases[] = {
    {"cdrecord", true, false, "OK cdrecord success"},
    {"cdrdao", true, true, "OK cdrecord success"},
    {"switchedOff", false, false, "ERR not supported"},
};

// The case name becomes part of the test name, where googletest allows only letters, digits and
// underscores, and no duplicates.
INSTANTIATE_TEST_SUITE_P(Copy, BurnCopyTest, ::testing::ValuesIn(kCopyCases),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
