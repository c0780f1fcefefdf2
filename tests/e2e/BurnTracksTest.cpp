// The kinds of track a burnSession writes, end to end on the drive lab over
// the raw protocol: an audio CD from WAV, MP3 and Ogg uploads through the
// real decoders, an ISO image uploaded as a track, and a data CD made
// through the image file instead of on the fly.
#include <filesystem>

#include "BurnSupport.h"

namespace {

namespace fs = std::filesystem;
using burntest::BurnTest;
using burntest::linesOf;
using burntest::readFile;
using e2e::Reply;

constexpr int kJobMs = 180000;
constexpr long kFramesPerSecond = 75;

class BurnTracksTest : public BurnTest {
 protected:
  void SetUp() override {
    BurnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sim({"autoload", "on"});
    sim({"insert", "0", "CD-R"});
    sim({"insert", "1", "CD-R"});
  }

  std::string work() { return instance().root() + "/work"; }

  static void putTrack(e2e::Connection& c, const std::string& type, const std::string& bytes) {
    ASSERT_TRUE(c.sendLine("putTrack " + type + " " + std::to_string(bytes.size())));
    ASSERT_TRUE(c.sendBytes(bytes));
    Reply stored = c.readReply();
    ASSERT_TRUE(stored.ok()) << type << ": " << stored.dump();
  }
};

TEST_F(BurnTracksTest, AnAudioCdFromEveryDecoder) {
  // Each input ends as CD audio whatever its rate and channels: two
  // seconds are 150 frames, give or take the decoders' padding.
  struct Track {
    const char* type;
    std::string bytes;
  };
  fs::create_directories(work());
  const Track tracks[] = {
      {"wav", e2e::tone(work(), "a", 2, {"-r", "44100", "-c", "2", "-b", "16"})},
      {"mp3", e2e::tone(work(), "b.mp3", 2, {"-r", "44100", "-c", "2", "-b", "16"}, "lame")},
      {"ogg", e2e::tone(work(), "c.ogg", 2, {"-r", "48000", "-c", "1", "-b", "16"}, "oggenc")},
  };
  auto c = session();
  for (const Track& t : tracks) putTrack(*c, t.type, t.bytes);
  Reply r = c->command("burnSession", kJobMs);
  ASSERT_EQ(r.final, "OK cdrecord success") << r.dump() << instance().log();

  std::vector<std::vector<std::string>> discs = discTracks();
  ASSERT_EQ(discs.size(), 1u) << simStatus();
  ASSERT_EQ(discs[0].size(), 3u) << ::testing::PrintToString(discs[0]);
  for (size_t i = 0; i < discs[0].size(); ++i) {
    SCOPED_TRACE(tracks[i].type);
    int session = 0;
    long start = 0, frames = 0;
    char mode[16] = {};
    ASSERT_EQ(std::sscanf(discs[0][i].c_str(), "%d %15s %ld %ld", &session, mode, &start, &frames), 4) << discs[0][i];
    EXPECT_STREQ(mode, "audio");
    EXPECT_GE(frames, 2 * kFramesPerSecond) << discs[0][i];
    EXPECT_LE(frames, 2 * kFramesPerSecond + 10) << discs[0][i];
  }
}

TEST_F(BurnTracksTest, AnImageTrackGoesOntoTheDiscAsItIs) {
  fs::create_directories(work() + "/tree");
  testsupport::writeFile(work() + "/tree/inside.txt", "ardentis image track marker\n");
  e2e::ProgramResult made = e2e::runProgram(
      {"/usr/bin/genisoimage", "-quiet", "-R", "-o", work() + "/t.iso", work() + "/tree"});
  ASSERT_EQ(made.status, 0) << made.output;
  std::string image = readFile(work() + "/t.iso");

  auto c = session();
  putTrack(*c, "iso", image);
  Reply r = c->command("burnSession", kJobMs);
  ASSERT_EQ(r.final, "OK cdrecord success") << r.dump() << instance().log();
  EXPECT_FALSE(r.hasLine("HINT making image")) << "an image track needs no mkisofs\n" << r.dump();
  std::vector<std::string> discs = discsHolding("ardentis image track marker");
  ASSERT_EQ(discs.size(), 1u) << simStatus();
  std::string disc = readFile(discs[0]);
  ASSERT_GE(disc.size(), image.size());
  EXPECT_TRUE(disc.compare(0, image.size(), image) == 0) << "the disc does not begin with the image";
}

class ThroughTheImageFileTest : public BurnTracksTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = BurnTracksTest::options();
    o.config.push_back("imageOnTheFly=off");
    return o;
  }
};

TEST_F(ThroughTheImageFileTest, ADataCdIsMadeAsAFileFirst) {
  auto c = sessionWith("THROUGH-THE-FILE");
  ASSERT_TRUE(c->command("setVerify").ok());
  Reply r = c->command("burnSession", kJobMs);
  ASSERT_EQ(r.final, "OK cdrecord success") << r.dump() << instance().log();
  EXPECT_TRUE(r.hasLine("HINT image ready")) << r.dump();
  EXPECT_EQ(discsHolding("ardentis burn test THROUGH-THE-FILE").size(), 1u) << simStatus();
  // mkisofs wrote a file rather than a pipe, and cdrecord read that file.
  std::string log = instance().log();
  EXPECT_EQ(log.find("\"-print-size\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"-o\""), std::string::npos) << log;
}

}  // namespace
