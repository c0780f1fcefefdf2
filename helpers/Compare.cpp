/*
 * Checks the content of a written disc against a folder, an image or another disc, with one Run
 * carrying the byte total, the error count and the cancel poll. Images and discs are wrapped as
 * Readers and go through compareSectors; a folder is first flattened into a list, so that its
 * total is known, and each item is then looked up through DiscTree. Run::setTotal comes before the
 * bytes are counted and finishProgress after them. Differences go to Run::error and the work
 * continues, whereas Failure ends the comparison unless compareFolder catches it for a single
 * file, and Cancelled passes through to the caller.
 */
#include "Compare.h"

#include "IsoVolume.h"
#include "common/Directory.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ardhelpers {

namespace {

using namespace std::chrono_literals;

// A multiple of sectorSize (128 sectors), so each chunk in compareSectors starts on a sector
// boundary; another size would make its sector numbers and spans straddle two sectors.
constexpr std::size_t chunkBytes = 256 * 1024;
constexpr unsigned maxListedDifferences = 10;

}  // namespace

Run::Run()
    : m_cancelFile("/tmp/ARDcancel-" + std::to_string(::getpid())),
      m_lastPoll(std::chrono::steady_clock::now() - std::chrono::hours(1))  // poll at once
{}

// Prints the opening line, "0 MB, 0%", or 100% at once when there is nothing to compare.
void Run::setTotal(std::uint64_t bytes) {
  m_total = bytes;
  printProgress();
}

// Callers also pass the bytes of items they give up on, so that the percentage still moves towards
// 100.
void Run::advance(std::uint64_t bytes) {
  m_done += bytes;
  // With chunks of 256 KiB every fourth call prints; one large step prints a single line, not one
  // for each MB it crosses.
  if ((m_done >> 20) != m_printedMB) printProgress();
  checkCancel();
}

void Run::checkCancel() {
  auto now = std::chrono::steady_clock::now();
  // Limits the lstat calls, because this runs for every chunk and every folder entry.
  if (now - m_lastPoll < 50ms) return;
  m_lastPoll = now;
  struct stat status {};
  // The file is removed before the throw, so it cannot linger and cancel a later process that gets
  // the same pid.
  if (::lstat(m_cancelFile.c_str(), &status) == 0) {
    ::unlink(m_cancelFile.c_str());
    throw Cancelled{};
  }
}

// Prints even when the MB figure has not changed: for 2.5 MB, advance last printed "2 MB, 80%",
// and this adds "2 MB, 100%".
void Run::finishProgress() { printProgress(); }

void Run::printProgress() {
  m_printedMB = m_done >> 20;
  // A total of 0 counts as 100% and avoids a division by zero. The division rounds down, so 100%
  // appears only once the whole total is counted.
  unsigned percent = m_total ? static_cast<unsigned>(std::min<std::uint64_t>(m_done, m_total) * 100 / m_total) : 100;
  std::printf("%llu MB, %u%%\n", static_cast<unsigned long long>(m_printedMB), percent);
  std::fflush(stdout);
}

// The one place that raises the error count. The caller judges the outcome by errors() == 0, so
// whatever must fail the run has to be reported here and not through note().
void Run::error(const std::string& text) {
  ++m_errors;
  std::printf("error: %s\n", text.c_str());
  std::fflush(stdout);
}

void Run::note(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

namespace {

// Reads `size` bytes at `offset` of one side of a comparison; fewer at its end.
using Reader = std::function<std::size_t(std::uint64_t offset, unsigned char* buffer, std::size_t size)>;

// The returned Reader keeps a reference to `fd`, which must outlive it; the name is copied.
Reader fileReader(const Fd& fd, const std::string& name) {
  return [&fd, name](std::uint64_t offset, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    // pread may deliver less than asked before the end of the file. Looping until it returns 0
    // means that a short result tells the caller the file has ended.
    while (done < size) {
      ssize_t n = retry(
          [&] { return ::pread(fd.get(), buffer + done, size - done, static_cast<off_t>(offset + done)); });
      if (n < 0) throw Failure("cannot read " + name + ": " + errorText(errno));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
}

// Shifts offsets by `base`, a byte position, so that offset 0 is the start of a session. The disc
// is held by reference and must outlive the Reader.
Reader discReader(const Disc& disc, std::uint64_t base) {
  return [&disc, base](std::uint64_t offset, unsigned char* buffer, std::size_t size) {
    return disc.read(base + offset, buffer, size);
  };
}

// Compares `bytes` bytes sector by sector and reports runs of differing
// sectors (the first few; all are counted). Returns the differing sectors.
std::uint64_t compareSectors(Run& run, const Reader& expected, const Reader& actual, std::uint64_t bytes,
                             std::uint64_t actualFirstSector, const std::string& what) {
  std::vector<unsigned char> want(chunkBytes);
  std::vector<unsigned char> got(chunkBytes);
  std::uint64_t differing = 0;
  unsigned runsListed = 0;
  // The open run is the half-open range runStart to runEnd and lives outside the chunk loop, so a
  // run crossing a chunk border is reported once. If sectors 5, 6 and 7 differ, it holds 5 and 8
  // and prints "sectors 5 to 7".
  std::optional<std::uint64_t> runStart;
  std::uint64_t runEnd = 0;
  // Does nothing when no run is open, so it can be called at every matching sector.
  auto closeRun = [&] {
    if (!runStart) return;
    if (runsListed < maxListedDifferences) {
      std::string sectors = runEnd - *runStart == 1
                                ? "sector " + std::to_string(*runStart)
                                : "sectors " + std::to_string(*runStart) + " to " + std::to_string(runEnd - 1);
      // The first numbers count from the start of the source, the one in brackets from the start
      // of the disc: sector 5 of an image compared from sector 11700 is disc sector 11705.
      run.error(what + " differs from the disc in " + sectors + " (disc sector " +
                std::to_string(actualFirstSector + *runStart) + ")");
    } else if (runsListed == maxListedDifferences) {
      run.note("further differences are counted but not listed");
    }
    // Counts unlisted runs too, so the note appears once, at the eleventh run, and later runs stay
    // silent.
    ++runsListed;
    runStart.reset();
  };

  for (std::uint64_t offset = 0; offset < bytes;) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, bytes - offset));
    std::size_t wanted = expected(offset, want.data(), size);
    // The expected side ran short, for example because the image shrank after its size was taken.
    // That says nothing about the disc, so it ends the comparison instead of counting as a
    // difference.
    if (wanted < size) throw Failure(what + " ends before its size");
    std::size_t have = actual(offset, got.data(), size);
    if (have < size) {
      // Reports the run found so far first, which keeps the messages in disc order.
      closeRun();
      run.error("the disc ends at disc sector " + std::to_string(actualFirstSector + (offset + have) / sectorSize) +
                ", before the end of " + what);
      // Counts the rest as differing, rounded up to whole sectors: 6144 remaining bytes give 3,
      // 6145 give 4.
      return differing + (bytes - offset - have + sectorSize - 1) / sectorSize;
    }
    // One memcmp settles a matching chunk; sectors are examined singly only when it fails.
    if (std::memcmp(want.data(), got.data(), size) != 0) {
      for (std::size_t at = 0; at < size; at += sectorSize) {
        // The last sector is shorter when `bytes` is not a multiple of 2048.
        std::size_t span = std::min<std::size_t>(sectorSize, size - at);
        std::uint64_t sector = (offset + at) / sectorSize;
        if (std::memcmp(want.data() + at, got.data() + at, span) != 0) {
          ++differing;
          if (!runStart) runStart = sector;
          runEnd = sector + 1;
        } else {
          closeRun();
        }
      }
    } else {
      // A matching chunk also ends a run left open by the chunk before it.
      closeRun();
    }
    offset += size;
    run.advance(size);
  }
  // A run that reaches the last sector has no matching sector after it to close it.
  closeRun();
  return differing;
}

// ---- folder against file system ------------------------------------------

struct SourceItem {
  // Path below the compared folder, without a leading slash; it is both the key for DiscTree::find
  // and the name used in messages.
  std::string relative;
  std::string full;
  bool directory = false;
  bool empty = true;  // a directory with nothing below it
  std::uint64_t size = 0;
};

// Appends everything below `full` depth first, each folder before its contents. `ancestors` holds
// the device and inode of the folders on the way down to `full`, and is used to stop link loops.
void collect(Run& run, const std::string& full, const std::string& relative,
             std::vector<std::pair<dev_t, ino_t>>& ancestors, std::vector<SourceItem>& items) {
  std::optional<std::vector<std::string>> found = sys::directoryEntries(full);
  if (!found) {
    run.error("cannot read the folder " + (relative.empty() ? full : relative) + ": " + errorText(errno));
    return;
  }
  std::vector<std::string> names = std::move(*found);
  // Makes the order of the messages independent of the order in which the directory is read.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    run.checkCancel();
    std::string childFull = full + "/" + name;
    std::string childRelative = relative.empty() ? name : relative + "/" + name;
    struct stat status {};
    if (::stat(childFull.c_str(), &status) != 0) {
      // Saved because the lstat below may overwrite errno.
      int error = errno;
      struct stat link {};
      if (::lstat(childFull.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        run.note("skipping the dangling link " + childRelative);
      else
        run.error("cannot read " + childRelative + ": " + errorText(error));
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      auto self = std::make_pair(status.st_dev, status.st_ino);
      // Only folders above are checked, not all those visited: a folder linked from two places is
      // walked twice, while a link to its own parent is skipped.
      if (std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end()) {
        run.note("skipping " + childRelative + ": its links lead back to a folder above it");
        continue;
      }
      // An index and not a reference, because the recursion may reallocate `items`.
      std::size_t index = items.size();
      items.push_back({childRelative, childFull, true, true, 0});
      ancestors.push_back(self);
      collect(run, childFull, childRelative, ancestors, items);
      ancestors.pop_back();
      // Nothing was appended after the folder itself. A folder at index 4 holding two files leaves
      // 7 items, not 5, so it is not empty; one holding only sockets counts as empty.
      items[index].empty = items.size() == index + 1;
    } else if (S_ISREG(status.st_mode)) {
      items.push_back({childRelative, childFull, false, true, static_cast<std::uint64_t>(status.st_size)});
    }
    // Devices, pipes and sockets carry no data to compare.
  }
}

std::string lowered(std::string text) {
  // tolower is undefined for negative values, which bytes above 127 are where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The disc's file system, its directories listed when first needed.
class DiscTree {
 public:
  explicit DiscTree(const IsoVolume& volume) : m_volume(volume) {}

  // Three outcomes: `entry` set means found, `problem` set means unknown, and neither means the
  // disc lacks the path.
  struct Found {
    const IsoEntry* entry = nullptr;
    std::string problem;  // set when a damaged directory hid the answer
  };

  // Walks the path one name at a time from the root: "a/b.txt" looks for "a" in the root's
  // listing, then for "b.txt" in the listing of "a". The returned pointer leads into m_listings
  // and stays valid as long as the tree, since map nodes do not move and listings are not changed.
  Found find(const std::string& relative) {
    const IsoEntry* current = &m_volume.root();
    std::string path;
    std::size_t from = 0;
    while (from <= relative.size()) {
      std::size_t slash = relative.find('/', from);
      std::string name = relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      if (!current->directory) return {};
      const std::vector<IsoEntry>* entries = listing(*current, path);
      if (!entries) return {nullptr, m_problems[path]};
      current = match(*entries, name);
      if (!current) return {};
      path = path.empty() ? name : path + "/" + name;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    return {current, {}};
  }

 private:
  const std::vector<IsoEntry>* listing(const IsoEntry& directory, const std::string& path) {
    if (auto it = m_listings.find(path); it != m_listings.end()) return &it->second;
    // A directory that failed once is not read again; everything below it gets the same problem
    // text.
    if (m_problems.count(path)) return nullptr;
    try {
      return &m_listings.emplace(path, m_volume.list(directory, "/" + path)).first->second;
    } catch (const Failure& failure) {
      m_problems[path] = failure.what();
      return nullptr;
    }
  }

  const IsoEntry* match(const std::vector<IsoEntry>& entries, const std::string& name) const {
    // Plain ISO 9660 names are stored in capitals and read back lowered.
    bool folded = m_volume.names() == NameSource::Iso9660;
    std::string wanted = folded ? lowered(name) : name;
    for (const IsoEntry& entry : entries) {
      if (entry.name == wanted) return &entry;
    }
    return nullptr;
  }

  const IsoVolume& m_volume;
  // Keyed by the path as `find` builds it, with "" for the root.
  std::map<std::string, std::vector<IsoEntry>> m_listings;
  std::map<std::string, std::string> m_problems;
};

void compareFile(Run& run, const Disc& disc, const SourceItem& item, const IsoEntry& entry) {
  // Equal sizes are a precondition of the loop below, which takes its lengths from the disc's
  // extents.
  if (entry.size() != item.size) {
    run.error(item.relative + " differs in size (" + std::to_string(entry.size()) + " bytes on the disc, " +
              std::to_string(item.size) + " in the folder)");
    run.advance(item.size);
    return;
  }
  for (const Extent& extent : entry.extents) {
    // Checked for all extents before any data is read, so the file gets one clear message instead
    // of a short read midway. The product is widened to 64 bits because byte offsets outgrow 32.
    if (std::uint64_t{extent.lsn} * sectorSize + extent.bytes > disc.bytes()) {
      run.error(item.relative + " lies beyond the end of the disc");
      run.advance(item.size);
      return;
    }
  }
  Fd fd = openFd(item.full, O_RDONLY);
  if (!fd.valid()) {
    run.error("cannot read " + item.relative + ": " + errorText(errno));
    run.advance(item.size);
    return;
  }
  std::vector<unsigned char> want(chunkBytes);
  std::vector<unsigned char> got(chunkBytes);
  Reader source = fileReader(fd, item.relative);
  // Position in the source file, running on across extents, while `offset` restarts in each: after
  // a first extent of 1,000,000 bytes, the second starts at offset 0 and position 1,000,000.
  std::uint64_t position = 0;
  for (const Extent& extent : entry.extents) {
    for (std::uint64_t offset = 0; offset < extent.bytes;) {
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, extent.bytes - offset));
      std::size_t wanted = source(position, want.data(), size);
      std::size_t have = disc.read(std::uint64_t{extent.lsn} * sectorSize + offset, got.data(), size);
      if (wanted != size || have != size || std::memcmp(want.data(), got.data(), size) != 0) {
        std::size_t at = 0;
        // Only bytes delivered by both sides are compared; beyond them the buffers hold old data.
        std::size_t same = std::min(wanted, have);
        while (at < same && want[at] == got[at]) ++at;
        // The folder's file ended early and agreed with the disc up to there, so it shrank after
        // collect() noted its size.
        if (wanted != size && at == wanted)
          run.error(item.relative + " changed in the folder while it was compared");
        else
          run.error(item.relative + " differs at byte " + std::to_string(position + at));
        // The current chunk has not been counted yet, so this covers it and the rest: a 1,000,000
        // byte file differing in its second chunk adds 737,856.
        run.advance(item.size - position);
        return;
      }
      offset += size;
      position += size;
      run.advance(size);
    }
  }
}

}  // namespace

FolderResult compareFolder(Run& run, const Disc& disc, const std::string& folder) {
  std::vector<std::uint32_t> sessions = disc.sessionStarts();
  if (sessions.empty()) throw Failure(disc.name() + " holds no ISO 9660 file system");
  IsoVolume volume(disc, sessions.back());
  run.note("comparing " + folder + " with the session at sector " + std::to_string(volume.start()) + " of " +
           disc.name());

  std::vector<SourceItem> items;
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  struct stat top {};
  // Records the top folder itself, so that a link below it leading back to it is recognised as a
  // loop.
  if (::stat(folder.c_str(), &top) == 0) ancestors.emplace_back(top.st_dev, top.st_ino);
  collect(run, folder, "", ancestors, items);

  std::uint64_t total = 0;
  FolderResult result;
  for (const SourceItem& item : items) {
    if (!item.directory) {
      total += item.size;
      ++result.files;
    }
  }
  run.setTotal(total);

  DiscTree tree(volume);
  for (const SourceItem& item : items) {
    run.checkCancel();
    DiscTree::Found found = tree.find(item.relative);
    // Tested first, because `entry` is null here too and the item would otherwise be reported as
    // missing.
    if (!found.problem.empty()) {
      run.error(item.relative + " cannot be checked: " + found.problem);
      run.advance(item.size);
      continue;
    }
    // A missing folder is reported only if it is empty; otherwise the items below it are reported
    // as missing themselves.
    if (item.directory) {
      if (found.entry && !found.entry->directory)
        run.error(item.relative + " is a file on the disc, not a folder");
      else if (!found.entry && item.empty)
        run.error("the folder " + item.relative + " is missing on the disc");
      continue;
    }
    if (!found.entry) {
      run.error(item.relative + " is missing on the disc");
      run.advance(item.size);
    } else if (found.entry->directory) {
      run.error(item.relative + " is a folder on the disc, not a file");
      run.advance(item.size);
    } else {
      // A read error costs only this file, and the loop goes on. Cancelled is not a Failure, so it
      // still leaves the function.
      try {
        compareFile(run, disc, item, *found.entry);
      } catch (const Failure& failure) {
        run.error(item.relative + ": " + failure.what());
      }
    }
  }
  run.finishProgress();
  return result;
}

std::uint32_t compareImage(Run& run, const Disc& disc, const std::string& image) {
  Fd fd = openFd(image, O_RDONLY);
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0)
    throw Failure("cannot open the image " + image + ": " + errorText(errno));
  if (!S_ISREG(status.st_mode)) throw Failure(image + " is not an image file");
  auto bytes = static_cast<std::uint64_t>(status.st_size);
  Reader source = fileReader(fd, image);

  std::array<unsigned char, sectorSize> own{};
  std::uint32_t start = 0;
  // Needs an image of at least 17 sectors (34,816 bytes); a shorter one, or one without the
  // descriptor, keeps start 0.
  if (source(16 * sectorSize, own.data(), sectorSize) == sectorSize && isPrimaryVolumeDescriptor(own.data())) {
    std::vector<std::uint32_t> sessions = disc.sessionStarts();
    std::optional<std::uint32_t> match;
    std::array<unsigned char, sectorSize> theirs{};
    for (std::uint32_t session : sessions) {
      // All 2048 bytes must agree. The loop does not stop at a match, so the latest of several
      // equal sessions wins.
      if (disc.readSector(session + 16, theirs.data()) && theirs == own) match = session;
    }
    if (match) {
      start = *match;
    } else if (!sessions.empty()) {
      start = sessions.back();
      run.note("no session of the disc carries the volume descriptor of the image");
    }
  }
  run.note("comparing " + image + " with " + disc.name() + " from sector " + std::to_string(start));
  run.setTotal(bytes);
  compareSectors(run, source, discReader(disc, std::uint64_t{start} * sectorSize), bytes, start, "the image");
  run.finishProgress();
  return start;
}

std::uint64_t compareDiscs(Run& run, const Disc& source, const Disc& target) {
  auto pvd = readPrimaryVolume(source, 0);
  if (!pvd) throw Failure("the source disc " + source.name() + " holds no ISO 9660 file system");
  std::uint64_t sectors = static_cast<std::uint64_t>(iso9660_get_pvd_space_size(&*pvd));
  std::uint64_t bytes = sectors * sectorSize;
  // Without this check a truncated source would only show up midway. A target that is too short is
  // reported as a difference by compareSectors instead.
  if (bytes > source.bytes())
    throw Failure("the source disc " + source.name() + " is shorter than its file system says");
  run.note("comparing " + std::to_string(sectors) + " sectors of " + source.name() + " with " + target.name());
  run.setTotal(bytes);
  compareSectors(run, discReader(source, 0), discReader(target, 0), bytes, 0, "the source disc");
  run.finishProgress();
  return sectors;
}

}  // namespace ardhelpers
