/*
 * Reads a disc by byte offset or by sector and works out where its sessions start. The constructor
 * settles whether the descriptor is a block device or a regular file, and that choice decides how
 * sessionStarts works and whether limitSpeed does anything. Session probing goes through
 * hasVolumeAt and readSector, which turn a failed read into "no", while read itself throws.
 */
#include "Disc.h"

#include "IsoVolume.h"

#include <array>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ardhelpers {

namespace {

constexpr std::uint32_t gapAfterFirstSession = 11400;
constexpr std::uint32_t gapAfterLaterSession = 6900;
constexpr std::uint32_t paddingSearch = 1024;
constexpr std::size_t maxSessions = 99;

}  // namespace

Disc::Disc(Fd fd, std::string name) : m_fd(std::move(fd)), m_name(std::move(name)) {
  struct stat status {};
  if (::fstat(m_fd.get(), &status) != 0) throw Failure("cannot examine " + m_name + ": " + errorText(errno));
  if (S_ISBLK(status.st_mode)) {
    m_block = true;
    std::uint64_t size = 0;
    // When the ioctl fails, the size stays 0.
    if (::ioctl(m_fd.get(), BLKGETSIZE64, &size) == 0) m_bytes = size;
  } else if (S_ISREG(status.st_mode)) {
    m_bytes = static_cast<std::uint64_t>(status.st_size);
  } else {
    throw Failure(m_name + " is neither a drive nor a disc file");
  }
}

std::size_t Disc::read(std::uint64_t offset, void* buffer, std::size_t size) const {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = retry([&] { return ::pread(m_fd.get(), out + done, size - done, static_cast<off_t>(offset + done)); });
    if (n < 0)
      throw Failure("cannot read " + m_name + " at sector " + std::to_string((offset + done) / sectorSize) + ": " +
                    errorText(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool Disc::readSector(std::uint32_t lsn, void* buffer) const {
  try {
    return read(std::uint64_t{lsn} * sectorSize, buffer, sectorSize) == sectorSize;
  } catch (const Failure&) {
    return false;
  }
}

bool Disc::hasVolumeAt(std::uint32_t start) const {
  // start + 16 would wrap around in 32 bits.
  if (start > UINT32_MAX - 16) return false;
  std::array<unsigned char, sectorSize> sector{};
  return readSector(start + 16, sector.data()) && isPrimaryVolumeDescriptor(sector.data());
}

std::vector<std::uint32_t> Disc::sessionStarts() const {
  if (m_block) {
    struct cdrom_multisession info {};
    // Set before the call to request a plain sector number instead of minutes, seconds and frames.
    info.addr_format = CDROM_LBA;
    if (::ioctl(m_fd.get(), CDROMMULTISESSION, &info) == 0) {
      std::vector<std::uint32_t> starts;
      if (hasVolumeAt(0)) starts.push_back(0);
      auto last = static_cast<std::uint32_t>(info.addr.lba);
      // The ioctl tells only the last session, so a drive yields at most two starts. If it fails,
      // walkSessions takes over.
      if (info.xa_flag && last > 0 && hasVolumeAt(last)) starts.push_back(last);
      return starts;
    }
  }
  return walkSessions();
}

std::vector<std::uint32_t> Disc::walkSessions() const {
  std::vector<std::uint32_t> starts;
  if (!hasVolumeAt(0)) return starts;
  std::array<unsigned char, sectorSize> sector{};
  std::uint32_t start = 0;
  while (starts.size() < maxSessions) {
    starts.push_back(start);
    if (!readSector(start + 16, sector.data())) break;
    std::uint64_t size = volumeSpaceSize(sector.data());
    // `start` has just been added, so a size of 1 means the first session. With 300 sectors at 0,
    // the next is sought from 0 + 300 + 11400 = 11700.
    std::uint64_t gap = starts.size() == 1 ? gapAfterFirstSession : gapAfterLaterSession;
    // mkisofs -C records the session's own size; a writer that records
    // the absolute end is allowed for as a second guess.
    std::vector<std::uint64_t> candidates{start + size + gap};
    // If the session at 11700 records its absolute end, 11900, the first guess is 30500 and this
    // one 11900 + 6900 = 18800.
    if (size > start && start > 0) candidates.push_back(size + gap);
    std::uint64_t next = 0;
    for (std::uint64_t candidate : candidates) {
      for (std::uint64_t at = candidate; at < candidate + paddingSearch; ++at) {
        // The descriptor sector must lie on the disc, and `at` must fit the 32-bit cast below.
        if (at + 16 >= sectors() || at > UINT32_MAX - 16) break;
        if (hasVolumeAt(static_cast<std::uint32_t>(at))) {
          next = at;
          break;
        }
      }
      if (next) break;
    }
    // `next` is still 0 when nothing was found; insisting on a later start keeps the list
    // ascending.
    if (next <= start) break;
    start = static_cast<std::uint32_t>(next);
  }
  return starts;
}

// The ioctl's result is ignored: a drive that refuses keeps its speed and the comparison goes on.
void Disc::limitSpeed(unsigned speed) const {
  if (m_block && speed > 0) ::ioctl(m_fd.get(), CDROM_SELECT_SPEED, static_cast<unsigned long>(speed));
}

}  // namespace ardhelpers
