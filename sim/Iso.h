// Just enough ISO 9660 for the lab: a session's size from its primary
// volume descriptor, and the place of a file's first byte (where the
// "corrupt" fault strikes, so that a verifier finds a differing file).
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

// Volume space size (in blocks) of the primary volume descriptor at
// block start + 16 of fd; nullopt when there is none.
std::optional<long> isoVolumeBlocks(int fd, long start);
// Same, from the first 17 blocks of an image held in memory.
std::optional<long> isoVolumeBlocks(const unsigned char* image, size_t size);

// Absolute byte offset of the first byte of the first non-empty regular
// file of the session at block start whose data lies in blocks [from, to)
// (directories searched breadth first, a bounded number of records);
// nullopt when none is found.
std::optional<uint64_t> isoFirstFileByte(int fd, long start, long from, long to);

}  // namespace sim
