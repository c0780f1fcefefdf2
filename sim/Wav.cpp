/*
 * Locates the format and sample data of a RIFF/WAVE file by walking its chunks with positioned
 * reads. The walk ends at the first data chunk, which must follow a format chunk.
 */
#include "Wav.h"

#include <cstring>

#include "Sys.h"

namespace sim {

namespace {

// Each byte is widened before shifting, so a high top byte cannot overflow a signed int.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::optional<WavInfo> readWavHeader(int fd, uint64_t size) {
  unsigned char riff[12];
  if (preadFull(fd, riff, sizeof riff, 0) != sizeof riff) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
  WavInfo info;
  bool haveFormat = false;
  uint64_t pos = 12;
  // A bounded walk: a damaged header must not keep us reading.
  for (int chunks = 0; chunks < 64 && pos + 8 <= size; ++chunks) {
    unsigned char head[8];
    if (preadFull(fd, head, 8, pos) != 8) return std::nullopt;
    uint64_t chunkSize = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (chunkSize < 16 || preadFull(fd, fmt, 16, pos + 8) != 16) return std::nullopt;
      info.formatTag = le16(fmt);
      info.channels = le16(fmt + 2);
      info.rate = static_cast<int>(le32(fmt + 4));
      info.bits = le16(fmt + 14);
      haveFormat = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!haveFormat) return std::nullopt;
      info.dataOffset = pos + 8;
      uint64_t available = size - info.dataOffset;
      // A size of zero or one past the end means the rest of the file: with data at 44 in a
      // 1044-byte file, 1000 bytes.
      info.dataSize = chunkSize == 0 || chunkSize > available ? available : chunkSize;
      return info;
    }
    // Chunks are padded to even length: a 5-byte chunk advances pos by 14.
    pos += 8 + chunkSize + (chunkSize & 1);
  }
  return std::nullopt;
}

}  // namespace sim
