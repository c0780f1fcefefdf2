/*
 * Reads the ISO 9660 directory tree of one session out of a Disc. The constructor checks the
 * primary descriptor, notes the root directory's extent and then settles the name source for good:
 * Rock Ridge if the root announces it, else Joliet, else the plain ISO names. That choice,
 * together with the Joliet level and the system use skip, is the state list() and decodeName()
 * work from. list() loads one directory whole and turns its records into entries; a caller
 * descends by passing a directory entry back in.
 */
#include "IsoVolume.h"

#include <cdio/bytesex.h>
#include <cdio/memory.h>
#include <cdio/rock.h>
// utf8.h lacks the C++ linkage guard of the other libcdio headers.
extern "C" {
#include <cdio/utf8.h>
}

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

namespace ardhelpers {

namespace {

using Sector = std::array<unsigned char, sectorSize>;

// 32 MiB, or 16384 sectors: bounds the buffer readExtent() allocates for a size taken from the
// disc.
constexpr std::size_t maxDirectoryBytes = 32u << 20;
// A continuation area may name a further one, even itself, so the 17th in a chain ends the scan
// instead of recursing on.
constexpr int maxContinuations = 16;
constexpr std::size_t minRecord = 34;  // fixed part and a one-byte name
constexpr std::size_t nameOffset = 33;
constexpr std::size_t standardIdLength = 5;  // "CD001", no terminator on the disc

struct CdioFree {
  void operator()(void* memory) const { cdio_free(memory); }
};

// Takes an 8-byte field that stores the number in both byte orders. The copy avoids relying on the
// field's alignment inside the record.
std::uint32_t both733(const char* field) {
  std::uint64_t raw = 0;
  std::memcpy(&raw, field, sizeof raw);
  return from_733(raw);
}

const iso9660_dir_t* recordAt(const unsigned char* bytes) { return reinterpret_cast<const iso9660_dir_t*>(bytes); }

// A pad byte after names of even length puts the system use area at an even offset: a name of 3
// bytes gives 36, one of 4 bytes gives 33 + 4 + 1 = 38.
std::size_t systemUseOffset(std::size_t nameLength) { return nameOffset + nameLength + (nameLength % 2 == 0 ? 1 : 0); }

// Keeps a name from the disc to a single path component; list() drops entries that fail here.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

bool isPrimaryVolumeDescriptor(const void* sector) {
  const auto* pvd = static_cast<const iso9660_pvd_t*>(sector);
  return iso9660_get_pvd_type(pvd) == ISO_VD_PRIMARY &&
         std::memcmp(iso9660_get_pvd_id(pvd), ISO_STANDARD_ID, standardIdLength) == 0 &&
         iso9660_get_pvd_version(pvd) == 1 && iso9660_get_pvd_block_size(pvd) == ISO_BLOCKSIZE &&
         iso9660_get_pvd_space_size(pvd) > 0;
}

std::uint32_t volumeSpaceSize(const void* sector) {
  return static_cast<std::uint32_t>(iso9660_get_pvd_space_size(static_cast<const iso9660_pvd_t*>(sector)));
}

std::optional<iso9660_pvd_t> readPrimaryVolume(const Disc& disc, std::uint32_t start) {
  static_assert(sizeof(iso9660_pvd_t) == sectorSize);
  Sector sector{};
  // The first test keeps start + 16 from wrapping round to a low sector.
  if (start > UINT32_MAX - 16 || !disc.readSector(start + 16, sector.data()) ||
      !isPrimaryVolumeDescriptor(sector.data()))
    return std::nullopt;
  iso9660_pvd_t pvd;
  std::memcpy(&pvd, sector.data(), sizeof pvd);
  return pvd;
}

std::uint64_t IsoEntry::size() const {
  // Summed in 64 bits, since two extents of 3 GiB already exceed what 32 bits hold.
  std::uint64_t total = 0;
  for (const Extent& extent : extents) total += extent.bytes;
  return total;
}

// What the system use area of one directory record says. One object is handed through all
// continuation areas of the record, so name pieces and the continuation count add up across them.
struct IsoVolume::RockRidge {
  bool present = false;
  bool hasName = false;
  std::string name;
  std::optional<std::uint32_t> childLink;
  bool relocated = false;
  bool sharingProtocol = false;
  std::size_t skip = 0;
  int continuations = 0;
};

IsoVolume::IsoVolume(const Disc& disc, std::uint32_t start) : m_disc(disc), m_start(start) {
  auto pvd = readPrimaryVolume(disc, start);
  if (!pvd) throw Failure("no ISO 9660 file system at sector " + std::to_string(start) + " of " + disc.name());
  m_pvd = *pvd;
  const iso9660_dir_t& root = m_pvd.root_directory_record;
  m_root.directory = true;
  lsn_t rootLsn = iso9660_get_root_lsn(&m_pvd);
  // Tested while still signed: the cast below would turn a negative value into a huge sector
  // number.
  if (rootLsn < 0)
    throw Failure("the file system at sector " + std::to_string(start) + " of " + disc.name() + " has no root");
  m_root.extents.push_back({static_cast<std::uint32_t>(rootLsn), from_733(root.size)});

  // Has to follow the root extent, whose first sector it reads. Rock Ridge takes precedence, so
  // Joliet is looked for only when this finds nothing.
  detectRockRidge();
  if (m_names == NameSource::RockRidge) return;

  // Joliet names live in a tree of their own, below a supplementary descriptor.
  Sector sector{};
  // Covers the 31 sectors after the primary descriptor, 17 to 47 for a session at 0. The 64-bit
  // counter lets the loop end near UINT32_MAX instead of wrapping.
  for (std::uint64_t lsn = std::uint64_t{start} + 17; lsn < std::uint64_t{start} + 16 + 32 && lsn <= UINT32_MAX;
       ++lsn) {
    if (!disc.readSector(static_cast<std::uint32_t>(lsn), sector.data())) break;
    const auto* svd = reinterpret_cast<const iso9660_svd_t*>(sector.data());
    if (svd->type == ISO_VD_END || std::memcmp(svd->id, ISO_STANDARD_ID, standardIdLength) != 0) break;
    if (svd->type != ISO_VD_SUPPLEMENTARY || svd->escape_sequences[0] != '%' || svd->escape_sequences[1] != '/')
      continue;
    char level = svd->escape_sequences[2];
    // The third escape byte tells the level; with an unknown one the search goes on and the level
    // stays 0.
    m_jolietLevel = level == '@' ? 1 : level == 'C' ? 2 : level == 'E' ? 3 : 0;
    if (m_jolietLevel == 0) continue;
    m_names = NameSource::Joliet;
    // Replaces the primary tree's root, so every later list() walks the Joliet tree, while
    // primary() still returns the primary descriptor.
    m_root.extents = {{from_733(svd->root_directory_record.extent), from_733(svd->root_directory_record.size)}};
    return;
  }
}

void IsoVolume::detectRockRidge() {
  // Rock Ridge announces itself with an SP entry in the root's "." record.
  Sector sector{};
  if (!m_disc.readSector(m_root.extents.front().lsn, sector.data())) return;
  const iso9660_dir_t* dot = recordAt(sector.data());
  std::size_t length = iso9660_get_dir_len(dot);
  std::size_t nameLength = from_711(dot->filename.len);
  // The offset is checked against the record length before the subtraction below, which would
  // otherwise wrap to a huge size.
  if (length < minRecord || systemUseOffset(nameLength) > length) return;
  RockRidge rock;
  scanSystemUse(sector.data() + systemUseOffset(nameLength), length - systemUseOffset(nameLength), rock);
  if (rock.sharingProtocol) {
    m_names = NameSource::RockRidge;
    // list() skips this many bytes ahead of the system use entries in the records it reads; the
    // "." record here is scanned without a skip.
    m_suspSkip = rock.skip;
  }
}

std::vector<unsigned char> IsoVolume::readExtent(const Extent& extent, const std::string& path) const {
  if (extent.bytes > maxDirectoryBytes) throw Failure("the directory " + path + " on the disc is implausibly large");
  // Rounded up to whole sectors, so 2049 bytes take 2 and list() can step through the buffer
  // sector by sector. Zero bytes give an empty buffer and thus no entries.
  std::uint64_t sectors = (std::uint64_t{extent.bytes} + sectorSize - 1) / sectorSize;
  if (extent.lsn + sectors > m_disc.sectors())
    throw Failure("the directory " + path + " lies beyond the end of the disc");
  std::vector<unsigned char> data(sectors * sectorSize);
  if (m_disc.read(std::uint64_t{extent.lsn} * sectorSize, data.data(), data.size()) != data.size())
    throw Failure("the directory " + path + " lies beyond the end of the disc");
  return data;
}

// Walks the tagged entries of one area, collecting them in rock, and then follows the last
// continuation it saw. That waits until the area is done, so that pieces of a split name are
// appended in order.
void IsoVolume::scanSystemUse(const unsigned char* area, std::size_t size, RockRidge& rock) const {
  std::optional<Extent> continuation;
  std::size_t continuationOffset = 0;
  std::size_t pos = 0;
  while (pos + 4 <= size) {
    const auto* entry = reinterpret_cast<const iso_extension_record_t*>(area + pos);
    std::size_t length = from_711(entry->len);
    // A length below the 4-byte header cannot be stepped over (0 would loop forever), and one past
    // the area would read foreign bytes.
    if (length < 4 || pos + length > size) break;
    std::string_view signature(entry->signature, 2);
    if (signature == "ST") break;
    if (signature == "SP" && length >= 7 && entry->u.SP.magic[0] == 0xBE && entry->u.SP.magic[1] == 0xEF) {
      rock.sharingProtocol = true;
      rock.skip = entry->u.SP.skip;
    } else if (signature == "NM" && length >= 5) {
      rock.present = true;
      // With these flags the entry stands for "." or ".." and carries no name text to append.
      if (!(entry->u.NM.flags & (ISO_ROCK_NM_CURRENT | ISO_ROCK_NM_PARENT))) {
        // Five bytes precede the text, so an entry of length 9 adds 4 characters. Appending joins
        // a name spread over several entries.
        rock.name.append(entry->u.NM.name, length - 5);
        rock.hasName = true;
      }
    } else if (signature == "CE" && length >= 28) {
      continuation = Extent{both733(entry->u.CE.extent), both733(entry->u.CE.size)};
      continuationOffset = both733(entry->u.CE.offset);
    } else if (signature == "CL" && length >= 12) {
      rock.present = true;
      rock.childLink = both733(entry->u.CL.location);
    } else if (signature == "RE") {
      rock.present = true;
      rock.relocated = true;
    } else if (signature == "PX" || signature == "RR" || signature == "TF" || signature == "SL") {
      rock.present = true;
    }
    pos += length;
  }
  // A continuation area lies within one sector; a bogus one ends the scan.
  if (!continuation || ++rock.continuations > maxContinuations || continuationOffset >= sectorSize ||
      continuation->bytes > sectorSize - continuationOffset)
    return;
  // Offset and size fit one sector by now: offset 2000 leaves room for at most 48 bytes.
  Sector sector{};
  if (!m_disc.readSector(continuation->lsn, sector.data())) return;
  scanSystemUse(sector.data() + continuationOffset, continuation->bytes, rock);
}

std::optional<std::string> IsoVolume::decodeName(const unsigned char* name, std::size_t length) const {
  std::string raw(reinterpret_cast<const char*>(name), length);
  if (m_names == NameSource::Joliet) {
    cdio_utf8_t* converted = nullptr;
    // UCS-2 takes two bytes per character, so an odd length cannot be a name.
    if (length % 2 != 0 || !cdio_charset_to_utf8(raw.data(), raw.size(), &converted, "UCS-2BE")) return std::nullopt;
    std::unique_ptr<cdio_utf8_t, CdioFree> owner(converted);
    raw = converted;
  }
  // The translation below works on C strings and would silently cut the name at a NUL.
  if (raw.find('\0') != std::string::npos) return std::nullopt;
  // The translation drops a trailing ";1" and never lengthens the name, so one extra byte for the
  // terminator is enough. On a plain ISO disc "README.TXT;1" comes back as "readme.txt", with used
  // = 10.
  std::string translated(raw.size() + 1, '\0');
  int used = m_names == NameSource::Joliet ? iso9660_name_translate_ext(raw.c_str(), translated.data(), m_jolietLevel)
                                           : iso9660_name_translate(raw.c_str(), translated.data());
  translated.resize(static_cast<std::size_t>(used < 0 ? 0 : used));
  if (!validName(translated)) return std::nullopt;
  return translated;
}

std::vector<IsoEntry> IsoVolume::list(const IsoEntry& directory, const std::string& path) const {
  if (directory.extents.size() != 1) throw Failure("the directory " + path + " on the disc is damaged");
  std::vector<unsigned char> data = readExtent(directory.extents.front(), path);
  std::vector<IsoEntry> entries;
  // True only while the last entry in the list expects another extent, which is why entries.back()
  // exists wherever this is tested.
  bool lastContinues = false;

  for (std::size_t sectorStart = 0; sectorStart < data.size(); sectorStart += sectorSize) {
    std::size_t offset = 0;
    while (offset < sectorSize) {
      const unsigned char* bytes = data.data() + sectorStart + offset;
      const iso9660_dir_t* record = recordAt(bytes);
      std::size_t length = iso9660_get_dir_len(record);
      if (length == 0) break;  // the rest of the sector is padding
      std::size_t nameLength = from_711(record->filename.len);
      // A record may not cross a sector boundary, nor its name the end of the record.
      if (length < minRecord || offset + length > sectorSize || nameOffset + nameLength > length)
        throw Failure("the directory " + path + " on the disc holds a damaged record");
      // Advanced before the checks below, so that each continue moves on to the next record.
      offset += length;

      const unsigned char* name = bytes + nameOffset;
      // The one-byte names 0 and 1 stand for "." and "..".
      if (nameLength == 1 && (name[0] == 0 || name[0] == 1)) continue;
      if (record->file_flags & ISO_ASSOCIATED) continue;

      IsoEntry entry;
      entry.directory = record->file_flags & ISO_DIRECTORY;
      Extent extent{from_733(record->extent), from_733(record->size)};

      std::optional<std::string> decoded;
      if (m_names == NameSource::RockRidge) {
        RockRidge rock;
        std::size_t area = systemUseOffset(nameLength) + m_suspSkip;
        if (area < length) scanSystemUse(bytes + area, length - area, rock);
        if (rock.relocated) continue;  // shown where its child link stands
        if (rock.childLink) {
          entry.directory = true;
          // The link gives only a sector. The size comes from the first record there, the
          // directory's own "."; if that cannot be read it stays 0.
          extent = {*rock.childLink, 0};
          Sector sector{};
          if (m_disc.readSector(*rock.childLink, sector.data()) &&
              iso9660_get_dir_len(recordAt(sector.data())) >= minRecord)
            extent.bytes = from_733(recordAt(sector.data())->size);
        }
        if (rock.hasName) {
          // An unusable Rock Ridge name drops the entry; the ISO name serves only records without
          // one.
          if (validName(rock.name)) decoded = rock.name;
        } else {
          decoded = decodeName(name, nameLength);
        }
      } else {
        decoded = decodeName(name, nameLength);
      }

      // The records of a file in several extents follow each other;
      // only the first need carry its Rock Ridge name.
      bool continues = !entry.directory && (record->file_flags & ISO_MULTIEXTENT);
      // For a 5 GiB file in two records, the first sets the flag, and the second adds its extent
      // here and clears it.
      if (lastContinues && !entry.directory) {
        entries.back().extents.push_back(extent);
        lastContinues = continues;
        continue;
      }
      if (!decoded) {
        lastContinues = false;
        continue;
      }
      lastContinues = continues;
      entry.name = std::move(*decoded);
      entry.extents.push_back(extent);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace ardhelpers
