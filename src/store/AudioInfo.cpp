/*
 * Works out format and playing time of MP3, Ogg Vorbis and WAV files from a few bytes, without
 * decoding sound. The three public readers each open their own ByteReader, walk it forward and
 * fill an AudioInfo, leaving fields of the other formats at their defaults. MP3 time is estimated
 * from file size and the first accepted frame header, Ogg time comes from a granule position near
 * the end, and WAV time from the header's own fields. Unusable input ends in an Exception that
 * names the path. The CD test works on the result of the WAV reader.
 */
#include "store/AudioInfo.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Sys.h"

namespace {

// Buffered sequential reading with a byte at a time interface; the readers
// scan for markers byte by byte, so one system call per byte would hurt.
class ByteReader {
 public:
  explicit ByteReader(const std::string& path) : fd_(sys::openFile(path.c_str(), O_RDONLY)) {
    if (!fd_) throw Exception(String::tmp + "Cannot open " + path);
    struct stat st {};
    // When fstat fails, the size stays 0 and reading still works.
    if (::fstat(fd_.get(), &st) == 0) size_ = st.st_size;
  }

  long long size() const { return size_; }
  // The kernel's offset runs ahead of the caller by the unread part of the buffer: after one full
  // refill and 58 bytes taken, 16384 - (16384 - 58) = 58.
  long long position() const { return offset_ - (fill_ - pos_); }

  // 0..255, or -1 at the end.
  int get() {
    if (pos_ == fill_ && !refill()) return -1;
    return buffer_[pos_++];
  }

  // Exactly n bytes into dest; false when the file ends first.
  bool read(unsigned char* dest, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int c = get();
      if (c < 0) return false;
      dest[i] = static_cast<unsigned char>(c);
    }
    return true;
  }

  void seek(long long where) {
    // A failed seek leaves buffer and offset as they were, so reading goes on from the old place.
    if (::lseek(fd_.get(), where, SEEK_SET) < 0) return;
    offset_ = where;
    // Equal positions mark the buffer as empty, so the next get() reads at the new offset instead
    // of handing out stale bytes.
    pos_ = fill_ = 0;
  }

 private:
  bool refill() {
    ssize_t n = sys::retry([&] { return ::read(fd_.get(), buffer_.data(), buffer_.size()); });
    // A read error is treated like the end of the file: get() returns -1 for both.
    if (n <= 0) return false;
    offset_ += n;
    pos_ = 0;
    fill_ = static_cast<size_t>(n);
    return true;
  }

  sys::Fd fd_;
  long long size_ = 0;
  long long offset_ = 0;  // file offset just after the buffered bytes
  std::array<unsigned char, 16384> buffer_{};
  size_t pos_ = 0;
  size_t fill_ = 0;
};

// Little-endian, whatever the host's byte order: 44 AC 00 00 (hex) gives 44100. The casts come
// before the shifts because a top byte of 0x80 or more would not fit a signed int after << 24.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// kbit/s by [MPEG-1?][layer 1..3][index]; index 0 (free format) and 15 are
// handled by the caller.
constexpr int kBitRates[2][3][16] = {
    {
        // MPEG-2 (and 2.5)
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    },
    {
        // MPEG-1
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    },
};

// A leading ID3v2 tag may hold bytes that look like a frame header.
long long id3v2Length(ByteReader& in) {
  unsigned char h[10];
  // The four size bytes carry seven bits each, so a set top bit means this is no valid tag. The
  // bytes read for the test are then given back by rewinding, as they may already hold a frame
  // header.
  if (!in.read(h, sizeof h) || std::memcmp(h, "ID3", 3) != 0 || (h[6] | h[7] | h[8] | h[9]) & 0x80) {
    in.seek(0);
    return 0;
  }
  // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257; with the 10-byte header the tag takes 267 bytes,
  // or 277 when flag 0x10 announces a footer.
  long long body = (h[6] << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
  long long total = 10 + body + ((h[5] & 0x10) ? 10 : 0);
  in.seek(total);
  return total;
}

}  // namespace

AudioInfo readMP3Info(const std::string& path) {
  ByteReader in(path);
  AudioInfo info;
  info.fileSize = in.size();
  info.skipped = id3v2Length(in);
  for (;;) {
    int b1 = in.get();
    if (b1 < 0) throw Exception(String::tmp + path + " is not a MP3");
    if (b1 != 0xFF) {
      ++info.skipped;
      continue;
    }
    int b2 = in.get();
    if (b2 < 0) throw Exception(String::tmp + path + " is not a MP3");
    // The sync pattern is twelve set bits. The second byte can be dropped along with the first,
    // because a value below 0xF0 cannot itself start a header.
    if (b2 < 0xF0) {
      info.skipped += 2;
      continue;
    }
    int b3 = in.get();
    if (b3 < 0) throw Exception(String::tmp + path + " is not a MP3");
    int bitRateIndex = b3 >> 4;
    if (bitRateIndex == 15) {
      info.skipped += 3;
      continue;
    }
    int b4 = in.get();
    if (b4 < 0) throw Exception(String::tmp + path + " is not a MP3");
    bool mpeg1 = (b2 & 0x08) != 0;
    int layerBits = (b2 >> 1) & 3;
    info.mpegVersion = mpeg1 ? 1 : 2;
    // The layer is coded backwards: 3 is layer 1, 2 is layer 2 and 1 is layer 3. A header FF FB 90
    // 00 (hex) thus reads as MPEG-1, layer 3, 128 kbit/s, 44100 Hz, two channels.
    info.layer = layerBits == 0 ? 0 : 4 - layerBits;
    static constexpr int kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    int rateCode = (b3 >> 2) & 3;
    info.sampleRate = rateCode == 3 ? -1 : kRates[mpeg1][rateCode];
    info.channels = (b4 >> 6) == 3 ? 1 : 2;
    // The reserved layer must be caught before the table lookup, where layer - 1 would be a
    // negative index.
    if (info.layer == 0) {
      info.bitRate = 0;
    } else if (bitRateIndex == 0) {
      info.bitRate = 1;
    } else {
      info.bitRate = kBitRates[mpeg1][info.layer - 1][bitRateIndex];
    }
    break;
  }
  // 1 kbit/s is 125 bytes per second: 128 kbit/s gives 16000, so a file of 4800000 bytes counts as
  // 300 seconds.
  info.bytesPerSecond = info.bitRate * 125;
  info.seconds = info.bytesPerSecond < 1 ? 0 : info.fileSize / info.bytesPerSecond;
  return info;
}

AudioInfo readOggInfo(const std::string& path) {
  ByteReader in(path);
  AudioInfo info;
  info.fileSize = in.size();
  // The identification header: packet type 1 and "vorbis".
  static constexpr unsigned char kId[] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
  size_t matched = 0;
  while (matched < sizeof kId) {
    int c = in.get();
    if (c < 0) throw Exception(String::tmp + path + ": no Vorbis identification header");
    if (c == kId[matched]) {
      ++matched;
    } else {
      // A mismatch needs no backing up: the byte 1 occurs only at the front of the pattern, so a
      // new match can start only at the current byte.
      matched = c == kId[0] ? 1 : 0;
    }
  }
  // Four bytes of version, one of channel count, four of sample rate.
  unsigned char h[9];
  if (!in.read(h, sizeof h)) throw Exception(String::tmp + path + ": Unexpected end of input stream");
  uint32_t version = le32(h);
  if (version != 0) throw Exception(String::tmp + path + ": unknown vorbis_version " + static_cast<long long>(version));
  info.channels = h[4];
  info.sampleRate = static_cast<int>(le32(h + 5));

  // The granule position of the last page is the sample count; only the
  // tail of the file needs reading.
  long long tail = info.fileSize - 16384;
  // Only ever jumps forward; in a short file the scan simply continues behind the identification
  // header.
  if (tail > in.position()) in.seek(tail);
  static constexpr unsigned char kCapture[] = {'O', 'g', 'g', 'S'};
  matched = 0;
  long long flaggedGranule = 0;
  long long lastGranule = 0;
  bool lastPageSeen = false;
  for (int c = in.get(); c >= 0; c = in.get()) {
    if (c != kCapture[matched]) {
      matched = c == kCapture[0] ? 1 : 0;
      continue;
    }
    if (++matched < sizeof kCapture) continue;
    matched = 0;
    unsigned char page[10];  // version, header type, granule position
    if (!in.read(page, sizeof page)) break;
    uint64_t granule = static_cast<uint64_t>(le32(page + 2)) | static_cast<uint64_t>(le32(page + 6)) << 32;
    // Skipped before the flags are looked at, so a final page without a granule position does not
    // set lastPageSeen and the last known position is used.
    if (granule == UINT64_MAX) continue;  // no packet ends on this page
    if (page[1] & (2 | 4)) flaggedGranule = static_cast<long long>(granule);
    if (page[1] & 4) lastPageSeen = true;
    lastGranule = static_cast<long long>(granule);
  }
  // A cut-off stream has no last page: its last complete page still tells.
  info.totalSamples = lastPageSeen ? flaggedGranule : lastGranule;
  info.seconds = info.sampleRate < 1 ? 0 : info.totalSamples / info.sampleRate;
  return info;
}

AudioInfo readWAVInfo(const std::string& path) {
  ByteReader in(path);
  AudioInfo info;
  info.fileSize = in.size();
  unsigned char h[44];
  // The short-read test comes first, so the comparisons and the field reads below see 44 filled
  // bytes.
  if (!in.read(h, sizeof h) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
    throw Exception(String::tmp + path + " is not a WAV");
  info.formatTag = le16(h + 20);
  if (info.formatTag != 1) throw Exception(String::tmp + path + " has an invalid format");
  info.channels = le16(h + 22);
  info.sampleRate = static_cast<int>(le32(h + 24));
  info.bytesPerSecond = static_cast<int>(le32(h + 28));
  info.blockAlign = le16(h + 32);
  // A block holds one sample of every channel: 4 * 8 / 2 = 16 bits. Zero channels give 0 instead
  // of a division by zero.
  info.bitsPerSample = info.channels ? info.blockAlign * 8 / info.channels : 0;
  info.dataSize = le32(h + 40);
  // The cast back to unsigned undoes the int storage, so a rate above the int range does not yield
  // a negative time. 1764000 data bytes at 176400 per second are 10 seconds.
  info.seconds = info.bytesPerSecond == 0 ? 0 : info.dataSize / static_cast<uint32_t>(info.bytesPerSecond);
  return info;
}

// Expects the result of readWAVInfo; a default AudioInfo has format tag 0 and fails the test.
bool isCDAudio(const AudioInfo& wav) {
  return wav.formatTag == 1 && wav.channels == 2 && wav.bitsPerSample == 16 && wav.sampleRate == 44100;
}
