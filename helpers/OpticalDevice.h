// Decides whether a path names an optical drive's device. The privileged
// helpers act on nothing else, so this check is the one place that stands
// between a caller's argument and a root-owned file.
#pragma once

#include "Platform.h"

#include <string>
#include <sys/stat.h>

namespace ardhelpers {

struct OpticalDevice {
  Fd handle;           // an O_PATH handle: names the file without opening the device
  std::string path;    // the resolved path
  struct stat status;  // of the handle's file
  std::string kind;    // "SCSI CD-ROM", "IDE CD-ROM" or "lab drive"
};

// Accepts, below devRoot(): a block device of the SCSI CD-ROM major, a whole
// IDE device whose procRoot()/ide/hdX/media says "cdrom", and, in the drive
// lab only, a regular file named srN or scdN directly in the root with a
// single link. Symbolic links are resolved first and the target must stay
// below the root. Throws Failure naming the reason for anything else.
OpticalDevice findOpticalDevice(const std::string& path);

// Opens the checked device for reading; throws Failure when that fails or
// the path no longer names the checked file.
Fd openForReading(const OpticalDevice& device);

// Gives the checked device to `owner` and adds owner read and write.
void giveToUser(const OpticalDevice& device, uid_t owner);

}  // namespace ardhelpers
