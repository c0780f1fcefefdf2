/*
 * Decides from a file's type, device number and, where needed, its name or the kernel's media
 * entry whether it is an optical drive, and then opens it or changes its owner.
 * findOpticalDevice() comes first: it resolves the path, takes an O_PATH handle and keeps the stat
 * data that classify() judged. openForReading() opens the path anew and compares against that
 * data, while giveToUser() works through the handle itself.
 */
#include "OpticalDevice.h"

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ardhelpers {

namespace {

constexpr unsigned scsiCdromMajor = 11;
// Majors of the IDE interfaces, two drives each (hda/hdb on 3, hdc/hdd on 22...).
constexpr std::array<unsigned, 10> ideMajors{3, 22, 33, 34, 56, 57, 88, 89, 90, 91};

std::string realPath(const std::string& path) {
  // realpath() allocates the result with malloc, hence the free deleter; the return copies it into
  // a string.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw Failure(path + ": " + errorText(errno));
  return resolved.get();
}

bool isBelow(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1;
  // The character after the prefix must be a slash: below "/dev", "/dev/sr0" passes and
  // "/devices/x" does not. The root itself is not below the root.
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool isLabDriveName(std::string_view name) {
  std::string_view digits;
  if (name.starts_with("scd"))
    digits = name.substr(3);
  else if (name.starts_with("sr"))
    digits = name.substr(2);
  else
    return false;
  // Bare "sr" fails because parseDecimal() refuses empty text; "sr999" passes, "sr1000" does not.
  return parseDecimal(digits, 999).has_value();
}

// The IDE name (hda, hdb, ...) of a whole IDE device, empty for anything else.
std::string ideName(dev_t device) {
  unsigned devMajor = ::major(device);
  unsigned devMinor = ::minor(device);
  // Each drive has 64 minors, the first being the whole device: 0 and 64 pass, while partitions
  // such as 1 or 65 do not.
  if (devMinor % 64 != 0 || devMinor / 64 > 1) return {};
  for (std::size_t i = 0; i < ideMajors.size(); ++i) {
    // Major 22 with minor 64 is index 1, second drive: 'a' + 2 + 1 gives hdd.
    if (ideMajors[i] == devMajor) return std::string("hd") + static_cast<char>('a' + 2 * i + devMinor / 64);
  }
  return {};
}

std::string classify(const std::string& path, const std::string& resolved, const std::string& root,
                     const struct stat& status) {
  if (S_ISBLK(status.st_mode)) {
    if (::major(status.st_rdev) == scsiCdromMajor) return "SCSI CD-ROM";
    std::string ide = ideName(status.st_rdev);
    if (ide.empty()) throw Failure(path + " is not an optical drive's device");
    auto media = readSmallFile(procRoot() + "/ide/" + ide + "/media", 64);
    if (!media || !media->starts_with("cdrom"))
      throw Failure(path + " is the IDE device " + ide + ", which is not a CD-ROM");
    return "IDE CD-ROM";
  }
  if (S_ISREG(status.st_mode) && labDevRoot()) {
    std::size_t slash = resolved.rfind('/');
    // For a file directly in "/" the slash is at 0, and the parent must still come out as "/"
    // rather than empty.
    if (resolved.substr(0, slash == 0 ? 1 : slash) != root ||
        !isLabDriveName(std::string_view(resolved).substr(slash + 1)))
      throw Failure(path + " is not a drive file of the lab (srN or scdN in " + root + ")");
    // Another link would be the same file under a second name, so giveToUser() would change that
    // one too.
    if (status.st_nlink != 1) throw Failure(path + " has more than one link");
    return "lab drive";
  }
  throw Failure(path + " is not an optical drive's device");
}

}  // namespace

OpticalDevice findOpticalDevice(const std::string& path) {
  if (path.empty() || path.front() != '/') throw Failure("the device path must be absolute: " + path);
  std::string root = devRoot();
  // The root is resolved as well, because it may be a link itself and is compared with a resolved
  // path.
  std::string rootResolved = realPath(root);
  std::string resolved = realPath(path);
  if (!isBelow(resolved, rootResolved)) throw Failure(path + " is not below " + root);

  // Look without opening: opening some devices (tapes, serial lines) acts,
  // and a drive without its driver cannot be opened at all.
  Fd handle = openFd(resolved, O_PATH | O_NOFOLLOW);
  // Should a link replace the file after resolving, the handle names the link itself, and
  // classify() refuses that type.
  struct stat status {};
  if (!handle.valid() || ::fstat(handle.get(), &status) != 0) throw Failure(path + ": " + errorText(errno));
  std::string kind = classify(path, resolved, rootResolved, status);
  return OpticalDevice{std::move(handle), resolved, status, kind};
}

Fd openForReading(const OpticalDevice& device) {
  // O_NONBLOCK lets a drive open without a disc in it; it is cleared again below so that reads
  // block as usual.
  Fd fd = openFd(device.path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0)
    throw Failure("cannot open " + device.path + ": " + errorText(errno));
  const struct stat& seen = device.status;
  // Permission bits are left out, so a mode change by giveToUser() does not count as a replaced
  // file.
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino || opened.st_rdev != seen.st_rdev ||
      (opened.st_mode & S_IFMT) != (seen.st_mode & S_IFMT))
    throw Failure(device.path + " changed while it was checked");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void giveToUser(const OpticalDevice& device, uid_t owner) {
  // Both calls act on the checked file itself, never on a path that might
  // have been replaced since.
  if (::fchownat(device.handle.get(), "", owner, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
    throw Failure("cannot give " + device.path + " to user " + std::to_string(owner) + ": " + errorText(errno));
  // chown may clear set-id bits, which a device never needs anyway.
  mode_t mode = (device.status.st_mode & 07777 & ~(S_ISUID | S_ISGID)) | S_IRUSR | S_IWUSR;
  // fchmod() does not accept an O_PATH descriptor, so chmod() goes through the descriptor's /proc
  // link. A mode of 04440 seen at the check becomes 0640.
  std::string self = "/proc/self/fd/" + std::to_string(device.handle.get());
  if (::chmod(self.c_str(), mode) != 0)
    throw Failure("cannot change the mode of " + device.path + ": " + errorText(errno));
}

}  // namespace ardhelpers
