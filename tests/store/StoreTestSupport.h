// Shared pieces of the store tests: a temporary spool, files with given
// bytes, an input stream over bytes (as a connection would deliver them),
// audio made by the real tools, and a reader for WAV headers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ChildProcess.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "core/Files.h"
#include "core/InputStream.h"
#include "core/Process.h"
#include "core/String.h"
#include "core/Sys.h"
#include "store/Session.h"
#include "store/Store.h"

inline std::ostream& operator<<(std::ostream& os, const String& s) { return os << '"' << s.str() << '"'; }

namespace storetest {

using testsupport::fileSize;
using testsupport::writeFile;

inline std::string readFile(const std::string& path) { return testsupport::readFileIf(path).value_or("<missing>"); }

inline bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  // Not an MP3 frame, an Ogg page or a RIFF header by accident.
  if (n > 0) s[0] = 'x';
  return s;
}

// Runs a program (no shell); its exit status.
inline int run(const std::vector<std::string>& argv) {
  testsupport::Command command;
  command.argv = argv;
  return testsupport::run(command, std::chrono::minutes(2)).status;
}

// Bytes fed to the code under test the way a connection feeds them: an
// input stream over a file holding the bytes.
class Feed {
 public:
  explicit Feed(const std::string& bytes) {
    char name[] = "/tmp/ardfeed-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    fd_.reset(fd);
    sys::writeAll(fd, bytes.data(), bytes.size());
    ::lseek(fd, 0, SEEK_SET);
    stream_ = std::make_unique<InputStream>(fd);
  }
  InputStream& stream() { return *stream_; }
  // What is left in the stream (the next command line, in the tests).
  std::string rest() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = stream_->read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  sys::Fd fd_;
  std::unique_ptr<InputStream> stream_;
};

class TempDir : public testsupport::TempTree {
 public:
  TempDir() : TempTree("ardstore") {}
};

// The WAV header fields the tests look at.
struct WavHeader {
  bool riff = false;
  uint32_t riffSize = 0;
  uint16_t format = 0, channels = 0, blockAlign = 0, bits = 0;
  uint32_t rate = 0, bytesPerSecond = 0, dataSize = 0;
};

inline WavHeader wavHeader(const std::string& path) {
  std::string b = readFile(path);
  WavHeader h;
  if (b.size() < 44) return h;
  auto u32 = [&](size_t o) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[o]) | static_cast<unsigned char>(b[o + 1]) << 8 |
                                 static_cast<unsigned char>(b[o + 2]) << 16 |
                                 static_cast<uint32_t>(static_cast<unsigned char>(b[o + 3])) << 24);
  };
  auto u16 = [&](size_t o) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[o]) | static_cast<unsigned char>(b[o + 1]) << 8);
  };
  h.riff = b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WAVE") == 0 && b.compare(36, 4, "data") == 0;
  h.riffSize = u32(4);
  h.format = u16(20);
  h.channels = u16(22);
  h.rate = u32(24);
  h.bytesPerSecond = u32(28);
  h.blockAlign = u16(32);
  h.bits = u16(34);
  h.dataSize = u32(40);
  return h;
}

// Test audio made with the real tools: a sine of the given length, rate
// and channels, as WAV (sox), MP3 (lame) or Ogg (oggenc).
class AudioFiles {
 public:
  explicit AudioFiles(const TempDir& dir) : dir_(dir) {}

  std::string wav(const std::string& name, double seconds, int rate, int channels,
                  const std::vector<std::string>& extra = {"-b", "16"}) {
    std::string path = dir_ / name;
    std::vector<std::string> argv = {"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {path, "synth", std::to_string(seconds), "sine", "440"});
    EXPECT_EQ(run(argv), 0) << "sox could not make " << name;
    return path;
  }
  std::string mp3(const std::string& name, double seconds, int rate, int channels) {
    std::string source = wav(name + ".src.wav", seconds, rate, channels);
    std::string path = dir_ / name;
    EXPECT_EQ(run({"/usr/bin/lame", "--quiet", source, path}), 0) << "lame could not make " << name;
    return path;
  }
  std::string ogg(const std::string& name, double seconds, int rate, int channels) {
    std::string source = wav(name + ".src.wav", seconds, rate, channels);
    std::string path = dir_ / name;
    EXPECT_EQ(run({"/usr/bin/oggenc", "-Q", "-o", path, source}), 0) << "oggenc could not make " << name;
    return path;
  }

 private:
  const TempDir& dir_;
};

inline Store::Settings settingsFor(const std::string& spool) {
  Store::Settings s;
  s.spoolDir = spool;
  s.maxOpenSessions = 3;
  s.maxMBytesInSpoolDir = 4000;
  s.maxMBytesPerSession = 800;
  s.reservedMBytes = 0;
  return s;
}

}  // namespace storetest
