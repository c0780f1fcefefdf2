// The header readers on crafted files: playing times, formats, and the
// errors for files that are not what their names say.
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "core/Exception.h"
#include "store/AudioInfo.h"
#include "store/AudioToWAV.h"

using namespace storetest;

namespace {

// Takes ints, so values above 0x7F can be listed without narrowing errors; the cast keeps the low
// eight bits. Zero bytes are appended like any others, which a C string literal would not allow.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// Fills with zero bytes up to size. A string already longer than size would be cut.
std::string padTo(std::string s, size_t size) {
  s.resize(size, '\0');
  return s;
}

// Least significant byte first. Shifts bind tighter than &, so v >> 8 & 0xFF is the second byte:
// 300 gives 2C 01 00 00.
std::string le32(uint32_t v) { return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}); }
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
// v is promoted to int, so v >> 8 is at most 255 and needs no mask.
std::string le16(uint16_t v) { return bytes({v & 0xFF, v >> 8}); }

// An Ogg page header with the given type flags and granule position
// (checksums are not looked at).
std::string oggPage(int type, uint64_t granule) {
  // The twelve filler bytes stand where serial number, sequence number and checksum go. The whole
  // header is 28 bytes long, and the granule position, written low byte first, starts at offset 6.
  return "OggS" + bytes({0, type}) + le64(granule) + std::string(4 + 4 + 4, '\1') + bytes({1, 30});
}

// Has to follow directly on the first page's header. The bytes after the sample rate are left
// zero.
std::string vorbisId(uint32_t version, int channels, uint32_t rate) {
  return bytes({1}) + "vorbis" + le32(version) + bytes({channels}) + le32(rate) + std::string(13, '\0');
}

// Makes the 44 header bytes alone. The data size is announced but no samples follow, so a playing
// time read from such a file can come only from the header's fields.
std::string wavHeaderBytes(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t data) {
  // Bytes per sample frame: 2 channels of 16 bits give 4, and 44100 times that gives 176400 bytes
  // per second.
  uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  return "RIFF" + le32(data + 36) + "WAVE" + "fmt " + le32(16) + le16(format) + le16(channels) + le32(rate) +
         le32(rate * align) + le16(align) + le16(bits) + "data" + le32(data);
}

// One crafted file and what the reader must make of it. When error is set, the numbers are not
// compared.
struct Case {
  const char* name;
  std::string content;
  long long seconds;
  int channels;
  int sampleRate;
  const char* error;       // substring of the message; null: no error
  long long skipped = -1;  // checked when not negative (MP3)
  // Like skipped, checked when not negative, so an expected 0 is a real check and leaving the
  // field out skips it.
  int bitRate = -1;
};

// Writes each case to the same path, replacing the previous content, and runs the reader on it.
// The hook more is a plain function pointer, so lambdas passed for it must not capture anything;
// it runs for cases that read without error.
void expectReads(const std::vector<Case>& cases, AudioInfo (*reader)(const std::string&),
                 void (*more)(const Case&, const AudioInfo&) = nullptr) {
  TempDir dir;
  for (const auto& c : cases) {
    // Failures are all reported at lines of this helper, so the case name is what tells them
    // apart.
    SCOPED_TRACE(c.name);
    std::string path = dir / "file";
    writeFile(path, c.content);
    if (c.error) {
      try {
        reader(path);
        // Records the failure without throwing, so the catch below sees nothing but the reader's
        // own exception.
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_NE(e.message.str().find(c.error), std::string::npos) << e.message.str();
      }
      continue;
    }
    AudioInfo info = reader(path);
    EXPECT_EQ(info.seconds, c.seconds);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    if (c.skipped >= 0) {
      EXPECT_EQ(info.skipped, c.skipped);
    }
    if (c.bitRate >= 0) {
      EXPECT_EQ(info.bitRate, c.bitRate);
    }
    if (more) more(c, info);
  }
}

}  // namespace

// The playing time follows from file size and bit rate: 128 kbit/s is 16,000 bytes per second, so
// 1,920,000 bytes last 120 s. The skipped count is the offset of the first header accepted as a
// frame.
TEST(AudioInfo, MP3FrameHeaders) {
  const std::string mpeg1L3_128 = bytes({0xFF, 0xFB, 0x90, 0x00});
  // A ten-byte tag header announcing 20 bytes, whose body begins with something that looks like a
  // frame. The reader has to jump over all 30 bytes; stopping at the false frame would give 10
  // skipped bytes and another bit rate.
  const std::string id3 = "ID3" + bytes({3, 0, 0, 0, 0, 0, 20}) + padTo(bytes({0xFF, 0xFB, 0x50, 0x00}), 20);
  std::vector<Case> cases = {
      {"128 kbit/s, 1,920,000 bytes: 120 s", padTo(mpeg1L3_128, 1920000), 120, 2, 44100, nullptr, 0, 128},
      {"junk before the frame", padTo("junk!" + mpeg1L3_128, 160000), 10, 2, 44100, nullptr, 5, 128},
      {"0xFF with a low second byte", padTo(bytes({0xFF, 0x10}) + mpeg1L3_128, 16000), 1, 2, 44100, nullptr, 2},
      {"bit-rate index 15 is no frame", padTo(bytes({0xFF, 0xFB, 0xF0}) + mpeg1L3_128, 32000), 2, 2, 44100, nullptr, 3},
      {"MPEG-2 layer III 64 kbit/s mono", padTo(bytes({0xFF, 0xF3, 0x80, 0xC0}), 240000), 30, 1, 22050, nullptr, 0, 64},
      {"free format counts 1 kbit/s", padTo(bytes({0xFF, 0xFB, 0x00, 0x00}), 1250), 10, 2, 44100, nullptr, 0, 1},
      {"reserved layer: no time", padTo(bytes({0xFF, 0xF9, 0x90, 0x00}), 5000), 0, 2, 44100, nullptr, 0, 0},
      {"unknown rate code", padTo(bytes({0xFF, 0xFB, 0x9C, 0x00}), 16000), 1, 2, -1, nullptr},
      {"ID3v2 tag with a false frame inside", padTo(id3 + mpeg1L3_128, 32000), 2, 2, 44100, nullptr, 30, 128},
      {"no frame at all", std::string(5000, 'a'), 0, 0, 0, "is not a MP3"},
      {"ends inside a candidate", bytes({'a', 0xFF, 0xFB}), 0, 0, 0, "is not a MP3"},
      {"empty", "", 0, 0, 0, "is not a MP3"},
  };
  // The name prefix picks the case that gets these extra checks. Renaming that case would drop
  // them without a failure.
  expectReads(cases, readMP3Info, [](const Case& c, const AudioInfo& info) {
    if (std::string(c.name).rfind("128", 0) == 0) {
      EXPECT_EQ(info.layer, 3);
      EXPECT_EQ(info.mpegVersion, 1);
    }
  });
}

// The time is the last usable granule position divided by the sample rate: 2646000 / 44100 = 60 s.
// A granule position of all one bits marks a page on which no packet ends, so the page before it
// decides: 88200 / 44100 = 2 s.
TEST(AudioInfo, OggGranulePositions) {
  const std::string id = oggPage(2, 0) + vorbisId(0, 2, 44100);
  // Holds no page marker and puts distance between the pages at the start and those at the end.
  // Were the early granule 999999999 used, the result would be over 22,000 s.
  std::string filler(40000, 'x');
  std::vector<Case> cases = {
      {"last page granule 2646000 at 44100: 60 s", id + oggPage(0, 1000) + oggPage(4, 2646000), 60, 2, 44100, nullptr},
      {"only the tail counts in a long file",
       id + oggPage(0, 999999999) + filler + oggPage(0, 2000000) + oggPage(4, 2646000), 60, 2, 44100, nullptr},
      {"cut off before the last page", id + filler + oggPage(0, 441000) + "Og", 10, 2, 44100, nullptr},
      {"no packet ends on the last page", id + oggPage(0, 88200) + oggPage(0, ~0ULL), 2, 2, 44100, nullptr},
      {"mono 22050", oggPage(2, 0) + vorbisId(0, 1, 22050) + oggPage(4, 22050 * 7), 7, 1, 22050, nullptr},
      {"rate 0: no time", oggPage(2, 0) + vorbisId(0, 2, 0) + oggPage(4, 5000), 0, 2, 0, nullptr},
      {"vorbis_version 1", oggPage(2, 0) + vorbisId(1, 2, 44100), 0, 0, 0, "unknown vorbis_version 1"},
      {"no identification header", oggPage(2, 0) + filler, 0, 0, 0, "no Vorbis identification header"},
      {"ends inside the header", oggPage(2, 0) + bytes({1}) + "vorbis" + bytes({0, 0}), 0, 0, 0,
       "Unexpected end of input stream"},
  };
  expectReads(cases, readOggInfo, [](const Case& c, const AudioInfo& info) {
    if (std::string(c.name).rfind("last page", 0) == 0) {
      EXPECT_EQ(info.totalSamples, 2646000);
    }
  });
}

// Seconds are data size over bytes per second: 1764000 / 176400 = 10. With a rate of 0 the divisor
// is 0 as well, and the reader must answer 0 seconds instead of dividing.
TEST(AudioInfo, WAVHeaders) {
  std::vector<Case> cases = {
      {"CD audio, 10 s", wavHeaderBytes(1, 2, 44100, 16, 1764000), 10, 2, 44100, nullptr},
      {"22050 mono 8 bit", wavHeaderBytes(1, 1, 22050, 8, 22050 * 3), 3, 1, 22050, nullptr},
      {"no bytes per second", padTo(wavHeaderBytes(1, 2, 0, 16, 1000), 44), 0, 2, 0, nullptr},
      {"floating point (tag 3)", wavHeaderBytes(3, 2, 44100, 32, 1000), 0, 0, 0, "has an invalid format"},
      {"shorter than a header", std::string("RIFF\0\0\0\0WAVE", 12), 0, 0, 0, "is not a WAV"},
      {"RIFF but not WAVE", "RIFF" + le32(100) + "AVI " + std::string(40, '\0'), 0, 0, 0, "is not a WAV"},
      {"random bytes", randomBytes(1000), 0, 0, 0, "is not a WAV"},
  };
  expectReads(cases, readWAVInfo, [](const Case& c, const AudioInfo& info) {
    bool cd = std::string(c.name).rfind("CD audio", 0) == 0;
    // Runs for the accepted files, so it also demands that those which are not CD audio are told
    // apart.
    EXPECT_EQ(isCDAudio(info), cd);
  });
}

// Checks the converter's header with the reader: 10584000 / 176400 = 60 s.
TEST(AudioInfo, HeaderWrittenByTheConverterReadsBack) {
  TempDir dir;
  auto h = AudioToWAV::header(10584000);
  // The length is passed explicitly because the header contains zero bytes.
  writeFile(dir / "t.wav", std::string(reinterpret_cast<const char*>(h.data()), h.size()));
  AudioInfo info = readWAVInfo(dir / "t.wav");
  EXPECT_TRUE(isCDAudio(info));
  EXPECT_EQ(info.dataSize, 10584000);
  EXPECT_EQ(info.seconds, 60);
  EXPECT_EQ(wavHeader(dir / "t.wav").riffSize, 10584036u);
}

// The three readers share one signature, which is what lets them stand in one braced list. The
// whole message is compared, path included.
TEST(AudioInfo, MissingFilesAreNamed) {
  for (auto reader : {readMP3Info, readOggInfo, readWAVInfo}) {
    try {
      reader("/nonexistent/x");
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), "Cannot open /nonexistent/x");
    }
  }
}
