// Test support: ISO 9660 images made by the real genisoimage, placed on
// virtual discs (files holding sector s at byte s*2048), and the few byte
// positions a test needs to damage a disc on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helpertest {

constexpr std::uint64_t sector = 2048;

// The preparer the daemon passes for a first session.
inline const std::string firstPreparer = "Key: abc, ARDserver Pro 2.6.5b";

// genisoimage with the daemon's options (-joliet -rational-rock
// -full-iso9660-filenames -follow-links) unless `options` replaces them;
// `extra` is added (e.g. "-C", "0,11589", "-M", "first.iso"). Returns the
// error text, empty on success.
std::string makeImage(const std::string& folder, const std::string& image, const std::string& preparer,
                      const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& options = {"-joliet", "-rational-rock"});

// The volume space size of the descriptor at sector start+16 of a file.
std::uint32_t volumeSize(const std::string& disc, std::uint64_t start = 0);

// Copies a whole image file into `disc` from sector `at` on.
void placeImage(const std::string& disc, std::uint64_t at, const std::string& image);

// Byte offset, in `disc`, of the directory record named `isoName` (the
// plain ISO 9660 name, e.g. "README.TXT;1") in the directory at `dirLsn`.
std::optional<std::uint64_t> recordOffset(const std::string& disc, std::uint32_t dirLsn, const std::string& isoName);
// The root directory's sector of the session at `start`.
std::uint32_t rootLsn(const std::string& disc, std::uint64_t start = 0);
// The extent field (sector) of a directory record at `offset`.
std::uint32_t recordExtent(const std::string& disc, std::uint64_t offset);
// Sets a record's extent (both byte orders).
void setRecordExtent(const std::string& disc, std::uint64_t offset, std::uint32_t lsn);

// Offset of the first occurrence of `needle` in a file.
std::optional<std::uint64_t> find(const std::string& file, const std::string& needle);

// Both byte orders of a 32-bit ISO 9660 number.
std::string both32(std::uint32_t value);

}  // namespace helpertest
