// Audio uploads through the real decoders (sox, mpg123, ogg123): every
// track ends as 44100 Hz 16-bit stereo with a correct header, whatever the
// input's rate, width and channels; input that does not decode fails and
// leaves no track; the stream stays in step after every failure.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "core/Exception.h"
#include "store/AudioToWAV.h"

using namespace storetest;

namespace {

// Bytes in a second of CD audio: 44100 frames of 2 channels with 2 bytes each.
constexpr uint32_t kOneSecond = 176400;

// Gives each test a spool directory and a store of its own. upload() takes one input through a
// whole session and reports how far it got, so the tests mostly compare Outcomes.
class AudioUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "spool").c_str(), 0700);
    store = std::make_unique<Store>(settingsFor(dir / "spool"));
  }

  // An empty error means that both upload and close succeeded. track is filled in once all pieces
  // are stored, so it stays empty when the upload itself fails.
  struct Outcome {
    std::string error;
    std::string track;
    std::string rest;   // what the stream still held afterwards
    std::string stage;  // "upload" or "close": where it failed
  };

  // Uploads bytes as one audio track of type, split into pieces (one per
  // upload command), then ends the track.
  Outcome upload(const char* type, const std::string& bytes, std::vector<size_t> pieces = {}) {
    // Without a split everything goes in one command. Empty input still makes one upload of 0
    // bytes.
    if (pieces.empty()) pieces.push_back(bytes.size());
    // A new session name per call, so the tracks of earlier uploads stay in place and can be
    // compared later.
    std::string name = "s-" + std::to_string(++count);
    Session session(*store, 1, name, dir / ("spool/" + name));
    // NEXT stands for the command that follows the audio on the same stream. If the session takes
    // a byte too few or too many, rest no longer equals it.
    Feed feed(bytes + "NEXT\n");
    Outcome out;
    try {
      session.newTrack(type, false);
      // Set before the step it names, so after an exception it tells which step was running.
      out.stage = "upload";
      for (size_t n : pieces) session.storeTrack(feed.stream(), static_cast<long long>(n));
      out.track = session.currentTrack();
      out.stage = "close";
      session.closeAudioTrack();
    } catch (const Exception& e) {
      out.error = e.message.str();
      EXPECT_EQ(session.tracks(), 0) << "a track that did not decode must go";
      // A size of -1 means that there is no file at that path.
      EXPECT_EQ(fileSize(session.currentTrack()), -1);
    }
    // Read after success and failure alike, since a failed upload too must have taken all the
    // bytes announced for it.
    out.rest = feed.rest();
    return out;
  }

  // Loudest sample of the first channel, and whether the channels are
  // equal (but for sox's dither).
  static std::pair<int, bool> inspect(const std::string& track) {
    std::string b = readFile(track);
    int peak = 0;
    bool equal = true;
    // Starts behind the 44-byte header and moves one stereo frame of 4 bytes at a time; an
    // incomplete frame at the end is left out.
    for (size_t i = 44; i + 4 <= b.size(); i += 4) {
      // Going through unsigned char keeps a low byte above 0x7F from being sign-extended over the
      // high byte. The outer cast brings the sign back: FF FF becomes -1.
      int16_t l = static_cast<int16_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8);
      int16_t r = static_cast<int16_t>(static_cast<unsigned char>(b[i + 2]) | static_cast<unsigned char>(b[i + 3])
                                                                                  << 8);
      // Widened to int first, as the magnitude of -32768 does not fit in 16 bits.
      peak = std::max(peak, std::abs(static_cast<int>(l)));
      equal = equal && std::abs(l - r) <= 2;
    }
    return {peak, equal};
  }

  // Declared first because audio is built from it and the store works inside it; members are
  // destroyed in reverse order, so it also outlives both.
  TempDir dir;
  AudioFiles audio{dir};
  std::unique_ptr<Store> store;
  int count = 0;
};

// Appends a 24-byte chunk: name, length 16 and 16 bytes of content. A decoder that takes
// everything after the header for samples would make the track too long.
std::string withTrailingChunk(const std::string& wav) {
  // The length 4 is needed because the literal contains zero bytes.
  std::string extra = "LIST" + std::string("\x10\0\0\0", 4) + std::string(16, 'i');
  std::string out = wav + extra;
  // The RIFF size leaves out the first 8 bytes of the file, its own field among them. It is
  // written back low byte first at offsets 4 to 7.
  uint32_t riff = static_cast<uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(riff >> (8 * i));
  return out;
}

}  // namespace

// The type words come in mixed case on purpose of the check: WAV, wav and Mp3 must all find their
// decoder. Each input lasts one second, so the expected data size is the same whatever its rate
// and width.
TEST_F(AudioUpload, EveryInputEndsAsCDAudio) {
  struct Case {
    const char* name;
    const char* type;
    std::string bytes;
    uint32_t minData, maxData;  // equal for decoders that keep the length exactly
    bool mono;
  };
  std::string sine = readFile(audio.wav("s44.wav", 1, 44100, 2));
  std::vector<Case> cases = {
      {"WAV 44100 stereo", "wav", sine, kOneSecond, kOneSecond, false},
      {"WAV 22050 mono", "WAV", readFile(audio.wav("m22.wav", 1, 22050, 1)), kOneSecond, kOneSecond, true},
      {"WAV 32-bit float", "wav", readFile(audio.wav("f.wav", 1, 44100, 2, {"-e", "floating-point", "-b", "32"})),
       kOneSecond, kOneSecond, false},
      {"WAV 8-bit 48000 mono", "wav", readFile(audio.wav("b8.wav", 1, 48000, 1, {"-b", "8"})), kOneSecond, kOneSecond,
       true},
      {"WAV with a chunk after the data", "wav", withTrailingChunk(sine), kOneSecond, kOneSecond, false},
      // MP3 encoders add a little silence at both ends.
      {"MP3 22050 mono", "mp3", readFile(audio.mp3("m22.mp3", 1, 22050, 1)), kOneSecond, kOneSecond + 12 * 4608, true},
      {"MP3 44100 stereo", "Mp3", readFile(audio.mp3("s44.mp3", 1, 44100, 2)), kOneSecond, kOneSecond + 12 * 4608,
       false},
      {"Ogg 22050 mono", "ogg", readFile(audio.ogg("m22.ogg", 1, 22050, 1)), kOneSecond, kOneSecond, true},
      {"Ogg 44100 stereo", "ogg", readFile(audio.ogg("s44.ogg", 1, 44100, 2)), kOneSecond, kOneSecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = upload(c.type, c.bytes);
    // Stops the test here, since the checks below need a finished track.
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.rest, "NEXT\n");
    WavHeader h = wavHeader(out.track);
    EXPECT_TRUE(h.riff);
    EXPECT_EQ(h.format, 1);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.rate, 44100u);
    EXPECT_EQ(h.bits, 16);
    EXPECT_EQ(h.blockAlign, 4);
    EXPECT_EQ(h.bytesPerSecond, 176400u);
    EXPECT_GE(h.dataSize, c.minData);
    // The range is wider than one value for MP3 alone: 12 * 4608 = 55296 extra bytes, about 0.3 s.
    EXPECT_LE(h.dataSize, c.maxData);
    EXPECT_EQ(h.dataSize % 4, 0u);
    // 36 is the part of the 44-byte header that comes after the RIFF size field.
    EXPECT_EQ(h.riffSize, h.dataSize + 36);
    // Ties the header to the real file length, so a header whose sizes were not brought up to date
    // would show here.
    EXPECT_EQ(fileSize(out.track), 44 + static_cast<long long>(h.dataSize));
    auto [peak, equal] = inspect(out.track);
    EXPECT_GT(peak, 5000) << "the track must hold the sine, not silence or text";
    // Checked for mono input alone; nothing is demanded of the channels of a stereo input.
    if (c.mono) {
      EXPECT_TRUE(equal) << "mono must reach both channels";
    }
  }
}

TEST_F(AudioUpload, InputThatDoesNotDecodeFails) {
  // Where the decoder can tell at once, the upload itself fails; a few
  // bytes that might still begin a stream fail when the track ends.
  struct Case {
    const char* name;
    const char* type;
    std::string bytes;
    // Compared with Outcome::stage, so a failure that moves from the upload to the close, or back,
    // also fails the test.
    const char* stage;
  };
  std::string ogg = readFile(audio.ogg("s.ogg", 1, 44100, 2));
  std::vector<Case> cases = {
      {"random bytes as MP3", "mp3", randomBytes(300000), "upload"},
      {"60 KB of random bytes as MP3", "mp3", randomBytes(60000, 11), "upload"},
      {"a little random as MP3", "mp3", randomBytes(3000), "close"},
      {"random bytes as WAV", "wav", randomBytes(300000), "upload"},
      {"random bytes as Ogg", "ogg", randomBytes(300000), "upload"},
      {"a WAV as MP3", "mp3", readFile(audio.wav("w.wav", 1, 44100, 2)), "upload"},
      {"nothing as WAV", "wav", "", "close"},
      {"an Ogg cut inside its headers", "ogg", ogg.substr(0, 3000), "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = upload(c.type, c.bytes);
    // rfind with position 0 tests for a prefix; what follows it may differ between decoders.
    EXPECT_EQ(out.error.rfind("cannot decode audio", 0), 0u) << out.error;
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_EQ(out.rest, "NEXT\n");
  }
}

// Half of a 10 s file must give more than one second and less than ten. This is the counterpart to
// the Ogg cut inside its headers, which fails: once the headers are complete, a missing end is no
// error.
TEST_F(AudioUpload, TruncatedOggKeepsWhatDecodes) {
  std::string ogg = readFile(audio.ogg("long.ogg", 10, 44100, 2));
  Outcome out = upload("ogg", ogg.substr(0, ogg.size() / 2));
  ASSERT_EQ(out.error, "");
  WavHeader h = wavHeader(out.track);
  EXPECT_GT(h.dataSize, kOneSecond);
  EXPECT_LT(h.dataSize, 10 * kOneSecond);
  EXPECT_EQ(fileSize(out.track), 44 + static_cast<long long>(h.dataSize));
}

// The cuts fall at arbitrary bytes, not at MP3 frame borders, so the decoder has to run on across
// uploads. Whole files are compared, headers included.
TEST_F(AudioUpload, PiecesMakeTheSameTrackAsOneUpload) {
  std::string mp3 = readFile(audio.mp3("p.mp3", 2, 44100, 2));
  Outcome whole = upload("mp3", mp3);
  size_t third = mp3.size() / 3;
  // The last piece takes what the division leaves over: 100 bytes would be split 33, 33 and 34.
  Outcome pieces = upload("mp3", mp3, {third, third, mp3.size() - 2 * third});
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(pieces.error, "");
  EXPECT_EQ(pieces.rest, "NEXT\n");
  EXPECT_EQ(readFile(whole.track), readFile(pieces.track));
}

// Here the stream itself ends, unlike input that does not decode: the upload fails, but the track
// is kept.
TEST_F(AudioUpload, StreamEndingEarlyIsReported) {
  std::string wav = readFile(audio.wav("e.wav", 1, 44100, 2));
  Session session(*store, 1, "early", dir / "spool/early");
  Feed feed(wav);
  session.newTrack("wav", false);
  try {
    // Announces 1000 bytes more than the feed holds, so the error comes after the complete WAV has
    // been passed on.
    session.storeTrack(feed.stream(), static_cast<long long>(wav.size()) + 1000);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "unexpected end of inStream");
  }
  // What did arrive is a playable track.
  WavHeader h = wavHeader(dir / "spool/early/track001.wav");
  EXPECT_TRUE(h.riff);
  EXPECT_EQ(h.dataSize, kOneSecond);
  EXPECT_EQ(fileSize(dir / "spool/early/track001.wav"), 44 + static_cast<long long>(h.dataSize));
  // The conversion is over although closeAudioTrack was never called.
  EXPECT_FALSE(session.hasAudioTrack());
}

// Checks the raw bytes at their offsets, independent of the readers used in the other tests.
TEST(AudioToWAVHeader, SaysCDAudioAndTheSizes) {
  auto h = AudioToWAV::header(10584000);
  std::string b(reinterpret_cast<const char*>(h.data()), h.size());
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(b.substr(36, 4), "data");
  auto u32 = [&](size_t o) {
    // The top byte is widened to unsigned before the shift, since 128 or more shifted by 24 would
    // overflow an int.
    return static_cast<uint32_t>(h[o] | h[o + 1] << 8 | h[o + 2] << 16 | static_cast<uint32_t>(h[o + 3]) << 24);
  };
  EXPECT_EQ(u32(4), 10584036u);
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u32(24), 44100u);
  EXPECT_EQ(u32(28), 176400u);
  EXPECT_EQ(u32(40), 10584000u);
  // The 16-bit fields in order: format tag, channels, bytes per frame and bits per sample.
  EXPECT_EQ(h[20] | h[21] << 8, 1);
  EXPECT_EQ(h[22] | h[23] << 8, 2);
  EXPECT_EQ(h[32] | h[33] << 8, 4);
  EXPECT_EQ(h[34] | h[35] << 8, 16);
}

TEST_F(AudioUpload, AMissingDecoderIsNamed) {
  Store::Settings s = settingsFor(dir / "spool");
  // A path inside the temporary directory where no program has been put.
  s.decoders.sox = dir / "no-sox";
  Store other(s);
  Session session(other, 1, "nosox", dir / "spool/nosox");
  std::string wav = readFile(audio.wav("n.wav", 1, 44100, 2));
  Feed feed(wav + "NEXT\n");
  session.newTrack("wav", false);
  try {
    session.storeTrack(feed.stream(), static_cast<long long>(wav.size()));
    // The error may come from the upload or from the close; both are inside the try, and the test
    // accepts either.
    session.closeAudioTrack();
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    // The path is joined before the + applies, so the message must name the full path. Anything
    // after it is left open.
    EXPECT_EQ(e.message.str().rfind("cannot decode audio: cannot run " + dir / "no-sox", 0), 0u) << e.message.str();
  }
  EXPECT_EQ(feed.rest(), "NEXT\n");
  EXPECT_EQ(session.tracks(), 0);
}
