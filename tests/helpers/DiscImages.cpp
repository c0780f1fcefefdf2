/*
 * Builds ISO 9660 images with genisoimage and reads or overwrites single fields in disc files. The
 * readers load the file anew on each call, so a write shows in the next read. To damage a disc, a
 * test goes from rootLsn to recordOffset and passes the offset found to setRecordExtent.
 */
#include "DiscImages.h"

#include "HelperProcess.h"

#include <stdexcept>

namespace helpertest {

namespace {

// Takes the bytes from the highest down: 2D 01 00 00 gives 1 * 256 + 45 = 301. The cast to
// unsigned char keeps bytes from 80 up from being sign-extended into the value.
std::uint32_t little32(const std::string& bytes, std::uint64_t offset) {
  if (offset + 4 > bytes.size()) throw std::runtime_error("offset beyond the file");
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[offset + static_cast<unsigned>(i)]);
  return value;
}

}  // namespace

std::string makeImage(const std::string& folder, const std::string& image, const std::string& preparer,
                      const std::vector<std::string>& extra, const std::vector<std::string>& options) {
  std::vector<std::string> argv{GENISOIMAGE, "-quiet"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-full-iso9660-filenames", "-follow-links", "-input-charset", "utf-8", "-p", preparer});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-o", image, folder});
  Result result = run(argv);
  // An end by signal leaves exitCode at -1, so it is reported as a failure too.
  if (result.exitCode != 0) return "genisoimage failed: " + result.text();
  return {};
}

std::uint32_t volumeSize(const std::string& disc, std::uint64_t start) {
  // The descriptor lies 16 sectors into the session, so for start 0 the field is at 16 * 2048 + 80
  // = 32848.
  return little32(readFile(disc), (start + 16) * sector + 80);
}

void placeImage(const std::string& disc, std::uint64_t at, const std::string& image) {
  writeAt(disc, at * sector, readFile(image));
}

std::uint32_t rootLsn(const std::string& disc, std::uint64_t start) {
  // The root directory's record is embedded at byte 156 of the descriptor, and its extent starts 2
  // bytes into the record.
  return little32(readFile(disc), (start + 16) * sector + 156 + 2);
}

std::optional<std::uint64_t> recordOffset(const std::string& disc, std::uint32_t dirLsn, const std::string& isoName) {
  std::string bytes = readFile(disc);
  std::uint64_t base = dirLsn * sector;
  // Only the directory's first sector is searched; a name in a later one gives nullopt.
  for (std::uint64_t at = 0; at < sector && base + at < bytes.size();) {
    auto length = static_cast<unsigned char>(bytes[base + at]);
    // A zero length marks the padding behind the last record. Going on from it would never
    // advance.
    if (length == 0) break;
    auto nameLength = static_cast<unsigned char>(bytes[base + at + 32]);
    if (bytes.compare(base + at + 33, nameLength, isoName) == 0 && nameLength == isoName.size()) return base + at;
    at += length;
  }
  return std::nullopt;
}

std::uint32_t recordExtent(const std::string& disc, std::uint64_t offset) {
  return little32(readFile(disc), offset + 2);
}

void setRecordExtent(const std::string& disc, std::uint64_t offset, std::uint32_t lsn) {
  writeAt(disc, offset + 2, both32(lsn));
}

std::optional<std::uint64_t> find(const std::string& file, const std::string& needle) {
  std::string bytes = readFile(file);
  std::size_t at = bytes.find(needle);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

// The little-endian half comes first, then its mirror image: 1 becomes 01 00 00 00 00 00 00 01.
std::string both32(std::uint32_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    bytes[static_cast<std::size_t>(7 - i)] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

}  // namespace helpertest
