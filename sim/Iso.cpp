/*
 * Reads ISO 9660 structures straight from 2048-byte blocks, from memory or through preadFull. Each
 * query checks the primary descriptor 16 blocks into the session before it trusts a field. The
 * file search then takes the root directory from that descriptor and works through a queue of
 * directories until a file's data starts in the wanted range.
 */
#include "Iso.h"

#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "Sys.h"

namespace sim {

namespace {

constexpr size_t kBlock = 2048;
// Bounds that keep a damaged file system from keeping the search busy.
constexpr size_t kMaxDirectoryBytes = 1 << 20;
constexpr int kMaxDirectories = 1000;

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool isPrimaryDescriptor(const unsigned char* d) { return d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0; }

}  // namespace

std::optional<long> isoVolumeBlocks(const unsigned char* image, size_t size) {
  // Blocks 0 to 16 must all be there, 17 * 2048 = 34816 bytes, or the descriptor would run past
  // the buffer.
  if (size < 17 * kBlock) return std::nullopt;
  const unsigned char* pvd = image + 16 * kBlock;
  if (!isPrimaryDescriptor(pvd)) return std::nullopt;
  return static_cast<long>(le32(pvd + 80));
}

std::optional<long> isoVolumeBlocks(int fd, long start) {
  unsigned char pvd[kBlock];
  if (preadFull(fd, pvd, kBlock, static_cast<uint64_t>(start + 16) * kBlock) != kBlock) return std::nullopt;
  if (!isPrimaryDescriptor(pvd)) return std::nullopt;
  return static_cast<long>(le32(pvd + 80));
}

std::optional<uint64_t> isoFirstFileByte(int fd, long start, long from, long to) {
  unsigned char pvd[kBlock];
  if (preadFull(fd, pvd, kBlock, static_cast<uint64_t>(start + 16) * kBlock) != kBlock || !isPrimaryDescriptor(pvd))
    return std::nullopt;
  // The root's directory record lies at byte 156 of the descriptor, with its extent at offset 2
  // and its size at offset 10, as in the records below.
  std::deque<std::pair<uint32_t, uint32_t>> pending{{le32(pvd + 156 + 2), le32(pvd + 156 + 10)}};
  std::set<uint32_t> seen;
  int directories = 0;
  while (!pending.empty() && directories++ < kMaxDirectories) {
    auto [extent, size] = pending.front();
    pending.pop_front();
    // Directories that point back at each other end here instead of looping.
    if (!seen.insert(extent).second) continue;
    std::vector<unsigned char> dir(std::min<size_t>(size, kMaxDirectoryBytes));
    // Extents count from the start of fd, so the session's start is not added.
    size_t got = preadFull(fd, dir.data(), dir.size(), static_cast<uint64_t>(extent) * kBlock);
    size_t pos = 0;
    while (pos < got) {
      unsigned len = dir[pos];
      if (len == 0) {  // records never cross a block; the rest is padding
        // For example, pos 2000 moves to 2048.
        pos = (pos / kBlock + 1) * kBlock;
        continue;
      }
      // The name begins at byte 33, so a shorter record could not be read safely below.
      if (len < 34 || pos + len > got) break;
      const unsigned char* rec = &dir[pos];
      pos += len;
      unsigned nameLen = rec[32];
      if (nameLen == 1 && (rec[33] == 0 || rec[33] == 1)) continue;  // "." and ".."
      uint32_t recExtent = le32(rec + 2);
      uint32_t recSize = le32(rec + 10);
      if (rec[25] & 0x02) {
        pending.emplace_back(recExtent, recSize);
      } else if (recSize > 0 && recExtent >= static_cast<uint32_t>(from) && recExtent < static_cast<uint32_t>(to)) {
        return static_cast<uint64_t>(recExtent) * kBlock;
      }
    }
  }
  return std::nullopt;
}

}  // namespace sim
