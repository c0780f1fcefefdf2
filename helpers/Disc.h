// Sector access to a disc: a drive's block device, or a drive file of the lab
// (a regular file holding sector s at byte s*2048). Also finds the sessions.
#pragma once

#include "Platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ardhelpers {

constexpr std::uint32_t sectorSize = 2048;

class Disc {
 public:
  // Takes over an open descriptor; `name` is used in messages.
  Disc(Fd fd, std::string name);

  const std::string& name() const { return m_name; }
  bool isBlockDevice() const { return m_block; }
  std::uint64_t bytes() const { return m_bytes; }
  std::uint64_t sectors() const { return m_bytes / sectorSize; }

  // Reads up to `size` bytes at `offset`; fewer only at the end of the
  // disc. Throws Failure on a read error.
  std::size_t read(std::uint64_t offset, void* buffer, std::size_t size) const;
  // One whole sector, or false when it lies beyond the end or cannot be read.
  bool readSector(std::uint32_t lsn, void* buffer) const;

  // Starts of the sessions that hold an ISO 9660 file system, ascending;
  // the last one is the disc's last session. Empty when there is none.
  // A drive answers through the multisession ioctl; a lab file is walked
  // by the placement rule of the lab (first session at 0; the next at the
  // session end + 11400 after the first, + 6900 after later ones; padding
  // is allowed for by searching up to 1024 sectors further).
  std::vector<std::uint32_t> sessionStarts() const;

  // True when sector start+16 holds a primary volume descriptor.
  bool hasVolumeAt(std::uint32_t start) const;

  // Asks a drive to read at most at `speed` (CD speed factor); a no-op on a file.
  void limitSpeed(unsigned speed) const;

 private:
  std::vector<std::uint32_t> walkSessions() const;

  Fd m_fd;
  std::string m_name;
  bool m_block = false;
  std::uint64_t m_bytes = 0;
};

}  // namespace ardhelpers
