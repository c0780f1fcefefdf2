// The ISO 9660 file system of one session, read with libiso9660's data
// structures and helpers. The library's own open functions always take the
// volume descriptors at sector 16 and would shift a later session's absolute
// extents, so the descriptors and directories are read here, sector by
// sector, from the Disc.
#pragma once

#include "Disc.h"

#include <cdio/iso9660.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ardhelpers {

// Checks a sector for a primary volume descriptor (type, "CD001", version,
// 2048-byte blocks, a size).
bool isPrimaryVolumeDescriptor(const void* sector);
// The volume space size of a sector that holds a primary volume descriptor.
std::uint32_t volumeSpaceSize(const void* sector);

// The primary volume descriptor of the session starting at `start`.
std::optional<iso9660_pvd_t> readPrimaryVolume(const Disc& disc, std::uint32_t start);

enum class NameSource { RockRidge, Joliet, Iso9660 };

struct Extent {
  std::uint32_t lsn = 0;  // absolute sector
  std::uint32_t bytes = 0;
};

struct IsoEntry {
  std::string name;
  bool directory = false;
  std::vector<Extent> extents;  // a file larger than 4 GiB has several
  std::uint64_t size() const;
};

class IsoVolume {
 public:
  // Throws Failure when the session has no primary volume descriptor.
  IsoVolume(const Disc& disc, std::uint32_t start);

  std::uint32_t start() const { return m_start; }
  NameSource names() const { return m_names; }
  const iso9660_pvd_t& primary() const { return m_pvd; }
  const IsoEntry& root() const { return m_root; }

  // The entries of a directory ("." and ".." left out, names decoded from
  // the name source). Entries whose names cannot be decoded are left out.
  // Throws Failure when the directory is damaged or lies beyond the end of
  // the disc; `path` names it in the message.
  std::vector<IsoEntry> list(const IsoEntry& directory, const std::string& path) const;

 private:
  struct RockRidge;
  std::vector<unsigned char> readExtent(const Extent& extent, const std::string& path) const;
  void scanSystemUse(const unsigned char* area, std::size_t size, RockRidge& rock) const;
  std::optional<std::string> decodeName(const unsigned char* name, std::size_t length) const;
  void detectRockRidge();

  const Disc& m_disc;
  std::uint32_t m_start;
  iso9660_pvd_t m_pvd{};
  NameSource m_names = NameSource::Iso9660;
  std::uint8_t m_jolietLevel = 0;
  std::size_t m_suspSkip = 0;
  IsoEntry m_root;
};

}  // namespace ardhelpers
