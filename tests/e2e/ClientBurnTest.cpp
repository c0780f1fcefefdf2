// ardburn burning onto the lab's writers through the installed daemon.
#include "ClientSupport.h"

using clienttest::ArdburnTest;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int linesStartingWith(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace

class ArdburnBurnTest : public ArdburnTest {
 protected:
  void SetUp() override {
    ArdburnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!instance().hasLab()) GTEST_SKIP() << "ardsim is not installed";
    // The autoloader puts a fresh blank in whenever a tray opens, as the
    // reservation does before it looks for a medium.
    sim({"autoload", "on"});
    sim({"insert", "0", "CD-R"});
    sim({"insert", "1", "CD-R"});
  }

  // A folder whose disc can be recognised by its marker text.
  std::string folder(const std::string& marker) {
    file("disc/readme.txt", "ardburn burn test " + marker + "\n");
    file("disc/data/block.bin", std::string(300 * 1024, 'b'));
    return work_ + "/disc";
  }

  // The lab drive whose disc (in it or ejected from it) holds all texts;
  // -1 for none.
  int driveHolding(const std::vector<std::string>& texts) {
    for (int n = 0; n < 2; ++n) {
      std::vector<std::string> discs{instance().labDir() + "/dev/sr" + std::to_string(n)};
      std::error_code ec;
      std::string ejected = instance().labDir() + "/drives/" + std::to_string(n) + "/ejected";
      for (auto it = clienttest::fs::recursive_directory_iterator(ejected, ec);
           !ec && it != clienttest::fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == "disc.img") discs.push_back(it->path().string());
      for (const std::string& d : discs) {
        std::string bytes = clienttest::readFile(d);
        bool all = true;
        for (const std::string& t : texts) all = all && contains(bytes, t);
        if (all) return n;
      }
    }
    return -1;
  }

  static std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(ArdburnBurnTest, AFolderOntoALabWriterWithVerification) {
  auto joe = account("joe", "secret");
  e2e::ProgramResult r = ardburn(plus(joe, {"burn", folder("marker-verify"), "--verify", "--speed", "8"}), 300);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "\nwriting\n")) << r.output;
  EXPECT_TRUE(contains(r.output, "\nverifying\n")) << r.output;
  EXPECT_TRUE(r.output.size() >= 5 && r.output.substr(r.output.size() - 5) == "done\n") << r.output;
  // Plain progress: a line per step and tenth at most.
  EXPECT_LE(linesStartingWith(r.output, "writing"), 11) << r.output;
  EXPECT_LE(linesStartingWith(r.output, "making image"), 11) << r.output;
  EXPECT_FALSE(discsHolding("marker-verify").empty()) << "no disc holds the folder";
}

TEST_F(ArdburnBurnTest, AFailingWriteEndsWithTheServersError) {
  sim({"fault", "0", "write-error"});
  sim({"fault", "1", "write-error"});
  e2e::ProgramResult r = ardburn({"burn", folder("marker-fault")}, 300);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "\nwriting\n")) << r.output;  // it failed while writing
  EXPECT_TRUE(contains(r.output, "ardburn: burning failed: ")) << r.output;
  EXPECT_FALSE(contains(r.output, "\ndone\n")) << r.output;
}

TEST_F(ArdburnBurnTest, ASessionUploadedBeforeIsBurnedByName) {
  auto joe = account("joe", "secret");
  ASSERT_EQ(ardburn(plus(joe, {"upload", folder("marker-named"), "--session", "later"})).status, 0);
  // Added in a second upload: it must reach the same disc.
  file("more/added.txt", "marker-added-later\n");
  ASSERT_EQ(ardburn(plus(joe, {"upload", work_ + "/more/added.txt", "--session", "later"})).status, 0);
  e2e::ProgramResult r = ardburn(plus(joe, {"burn", "--session", "later", "--multi"}), 300);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(driveHolding({"marker-named", "marker-added-later"}), -1);

  e2e::ProgramResult empty = ardburn(plus(joe, {"burn", "--session", "never-uploaded"}));
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(contains(empty.output, "ardburn: session never-uploaded holds nothing to burn")) << empty.output;
  EXPECT_TRUE(findBelow(instance().spoolDir(), "joe-never-uploaded").empty()) << "the refusal made a session";
}

TEST_F(ArdburnBurnTest, BurningOfflineLeavesAtOnce) {
  auto joe = account("joe", "secret");
  e2e::ProgramResult r = ardburn(plus(joe, {"burn", folder("marker-offline"), "--reserve-offline"}), 120);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "the server goes on burning without ardburn")) << r.output;
  bool burned = false;
  for (int i = 0; i < 600 && !burned; ++i) {
    burned = !discsHolding("marker-offline").empty();
    if (!burned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(burned) << "the offline burn left no disc";
}

// The daemon in the locale of most machines today.
class ArdburnBurnInUtf8 : public ArdburnBurnTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = ArdburnBurnTest::options();
    o.env.push_back("LANG=C.UTF-8");
    o.env.push_back("LC_ALL=C.UTF-8");
    return o;
  }
};

TEST_F(ArdburnBurnInUtf8, NamesBeyondAsciiReachTheDisc) {
  // The server hands such names to mkisofs as Latin-1, which genisoimage
  // refused in a UTF-8 locale: the burn failed.
  file("names/caf\xc3\xa9 cr\xc3\xa8me.txt", "marker-latin\n");
  e2e::ProgramResult r = ardburn({"burn", work_ + "/names", "--verify"}, 300);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(driveHolding({"marker-latin"}), -1);
}

TEST_F(ArdburnBurnTest, ASecondSessionOnTheDiscPutBackInTheLab) {
  auto joe = account("joe", "secret");
  file("first/one.txt", "marker-session-one\n");
  file("second/two.txt", "marker-session-two\n");
  ASSERT_EQ(ardburn(plus(joe, {"burn", work_ + "/first", "--multi", "--key", "joe"}), 300).status, 0);
  int n = driveHolding({"marker-session-one"});
  ASSERT_NE(n, -1);
  // The autoloader has taken the disc out; the operator brings it back,
  // and the reservation's opening of the tray leaves it there.
  sim({"reinsert", std::to_string(n)});
  e2e::ProgramResult r = ardburn(plus(joe, {"burn", work_ + "/second", "--multi", "--accept-key", "joe", "--verify"}),
                                 300);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "adding a session to the disc")) << r.output;
  EXPECT_EQ(driveHolding({"marker-session-one", "marker-session-two"}), n);

  // Its owner may blank it (a CD-RW now), naming the ID it carries.
  file("third/three.txt", "marker-rewritable\n");
  sim({"insert", std::to_string(n), "CD-RW"});
  ASSERT_EQ(ardburn(plus(joe, {"burn", work_ + "/third", "--medium", "CD-RW", "--key", "joe"}), 300).status, 0);
  int m = driveHolding({"marker-rewritable"});
  ASSERT_NE(m, -1);
  sim({"reinsert", std::to_string(m)});
  e2e::ProgramResult blank = ardburn({"blank", "all", "--medium", "CD-RW", "--accept-key", "joe"}, 300);
  ASSERT_EQ(blank.status, 0) << blank.output;
  EXPECT_FALSE(contains(blank.output, "invalid user ID")) << blank.output;
  EXPECT_EQ(driveHolding({"marker-rewritable"}), -1) << "the keyed disc was not the one blanked";
}

TEST_F(ArdburnBurnTest, BlankingARewritableDisc) {
  sim({"insert", "0", "CD-RW"});
  sim({"insert", "1", "CD-RW"});
  e2e::ProgramResult r = ardburn({"blank", "fast", "--medium", "CD-RW"}, 300);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "blanking\n")) << r.output;
  EXPECT_TRUE(r.output.size() >= 8 && r.output.substr(r.output.size() - 8) == "blanked\n") << r.output;
}

// Every kind of DVD the lab's writers take goes through growisofs (and
// dvd+rw-format where the kind needs it) and is read back.
class ArdburnDvdTest : public ArdburnBurnTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ArdburnDvdTest, AFolderOntoTheKindAskedFor) {
  const std::string medium = GetParam();
  sim({"insert", "0", medium});
  sim({"insert", "1", medium});
  const std::string marker = "marker-dvd-" + medium;
  e2e::ProgramResult r = ardburn({"burn", folder(marker), "--medium", medium, "--verify"}, 300);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "\nverifying\n")) << r.output;
  bool rewritable = medium.find("RW") != std::string::npos;
  EXPECT_EQ(contains(r.output, "\nformatting\n"), rewritable) << r.output;
  EXPECT_FALSE(contains(r.output, "expected")) << "the disc in the drive was refused\n" << r.output;
  // The disc that holds the folder is the kind asked for.
  std::vector<std::string> discs = discsHolding(marker);
  ASSERT_FALSE(discs.empty());
  std::string conf = discs[0].find("/ejected/") != std::string::npos
                         ? clienttest::fs::path(discs[0]).parent_path().string() + "/medium.conf"
                         : instance().labDir() + "/drives/" + discs[0].substr(discs[0].size() - 1) + "/medium.conf";
  EXPECT_TRUE(contains(clienttest::readFile(conf), "medium=" + medium + "\n")) << conf;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArdburnDvdTest, ::testing::Values("DVD+R", "DVD+RW", "DVD-R", "DVD-RW"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string name;
                           for (const char* c = p.param; *c; ++c)
                             name += *c == '+' ? std::string("plus") : *c == '-' ? std::string() : std::string(1, *c);
                           return name;
                         });

// A drive's fault fails the job with the text the tool gave; the writer is
// free again afterwards and takes the next job once the fault is gone.
TEST_F(ArdburnBurnTest, FaultsEndTheJobWithTheirTextAndLeaveTheWriterUsable) {
  struct Case {
    const char* fault;
    const char* medium;
    const char* text;
  };
  const Case cases[] = {
      {"write-error", "CD-R", "write error"},
      {"no-fit", "CD-R", "may not fit"},
      {"low-speed", "CD-R", "Trying to use high speed medium on low speed writer."},
      {"die", "CD-R", "unknown cdrecord error"},
      {"corrupt", "CD-R", " verify errors"},
      {"write-error", "DVD+R", ":-[ WRITE@LBA="},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " on " + c.medium);
    const std::string marker = "marker-fault-" + std::to_string(++round);
    for (const char* drive : {"0", "1"}) {
      sim({"insert", drive, c.medium});
      sim({"fault", drive, c.fault});
    }
    e2e::ProgramResult failed = ardburn({"burn", folder(marker), "--medium", c.medium, "--verify"}, 300);
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_TRUE(contains(failed.output, "ardburn: burning failed: ")) << failed.output;
    EXPECT_TRUE(contains(failed.output, c.text)) << failed.output;

    for (const char* drive : {"0", "1"}) {
      sim({"fault", drive, "clear"});
      sim({"insert", drive, c.medium});
    }
    e2e::ProgramResult next = ardburn({"burn", folder(marker + "-again"), "--medium", c.medium}, 300);
    EXPECT_EQ(next.status, 0) << next.output;
  }
}
