// ARDverify: compares a written disc with its source, or reads the ISO 9660
// header of a session.
//
//   ARDverify [maxSpeed=N] SOURCE DEVICE
//   ARDverify -readISOHeader START DEVICE
//
// SOURCE is a folder (compared with the file system of the disc's last
// session), an image file (a name containing ".iso", compared byte for byte
// with the session it was written as), or a device (a disc copy: the source
// disc's ISO 9660 image is compared with DEVICE). Exit status: 0 when
// everything matches, 1 on differences, 2 when nothing could be compared,
// 3 when cancelled.
//
// Installed set-user-id root, it opens only optical drives' devices with its
// rights and drops them before it touches the source.
#include "Compare.h"
#include "Disc.h"
#include "IsoVolume.h"
#include "OpticalDevice.h"
#include "Platform.h"

#include <cdio/logging.h>
#include <cdio/memory.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ardhelpers;

namespace {

enum Exit { matches = 0, differs = 1, failed = 2, cancelled = 3 };

int usage() {
  std::printf(
      "usage: ARDverify [maxSpeed=N] SOURCE DEVICE\n"
      "       ARDverify -readISOHeader START DEVICE\n");
  return failed;
}

// libcdio would print its warnings into our output, which the daemon parses.
void quietLog(cdio_log_level_t, const char*) {}

Disc openDisc(const std::string& path) {
  if (privilegedRun()) {
    OpticalDevice device = findOpticalDevice(path);
    return Disc(openForReading(device), path);
  }
  Fd fd = openFd(path, O_RDONLY);
  if (!fd.valid()) throw Failure("cannot open " + path + ": " + errorText(errno));
  return Disc(std::move(fd), path);
}

void dropRights() {
  if (!privilegedRun()) return;
  gid_t gid = ::getgid();
  uid_t uid = ::getuid();
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
    throw Failure("cannot give up the rights of the program: " + errorText(errno));
}

// What the source is, judged with the caller's own rights.
enum class SourceKind { folder, image, device };

SourceKind sourceKind(const std::string& source) {
  uid_t effectiveUid = ::geteuid();
  gid_t effectiveGid = ::getegid();
  bool switched = privilegedRun() && ::setegid(::getgid()) == 0 && ::seteuid(::getuid()) == 0;
  struct stat status {};
  int result = ::stat(source.c_str(), &status);
  int error = errno;
  if (switched && (::seteuid(effectiveUid) != 0 || ::setegid(effectiveGid) != 0))
    throw Failure("cannot regain the rights of the program");
  if (result != 0) throw Failure("cannot open " + source + ": " + errorText(error));
  if (S_ISDIR(status.st_mode)) return SourceKind::folder;
  if (S_ISREG(status.st_mode) && source.find(".iso") != std::string::npos) return SourceKind::image;
  return SourceKind::device;
}

int readHeader(const std::string& startText, const std::string& devicePath) {
  auto start = parseDecimal(startText, UINT32_MAX - 16);
  if (!start) return usage();
  Disc disc = openDisc(devicePath);
  dropRights();
  auto pvd = readPrimaryVolume(disc, static_cast<std::uint32_t>(*start));
  if (!pvd) {
    std::printf("error: no ISO 9660 volume descriptor at sector %llu of %s\n",
                static_cast<unsigned long long>(*start + 16), devicePath.c_str());
    return differs;
  }
  struct Field {
    const char* label;
    char* (*get)(const iso9660_pvd_t*);
  };
  for (Field field : {Field{"volume ID", &iso9660_get_volume_id}, Field{"publisher ID", &iso9660_get_publisher_id},
                      Field{"preparer ID", &iso9660_get_preparer_id}}) {
    std::unique_ptr<char, decltype(&cdio_free)> text(field.get(&*pvd), &cdio_free);
    std::printf("%s = %s\n", field.label, text ? text.get() : "");
  }
  std::printf("volume size = %d\n", iso9660_get_pvd_space_size(&*pvd));
  return matches;
}

int verify(std::optional<unsigned> speed, const std::string& source, const std::string& devicePath) {
  SourceKind kind = sourceKind(source);
  Disc target = openDisc(devicePath);
  std::optional<Disc> sourceDisc;
  if (kind == SourceKind::device) sourceDisc.emplace(openDisc(source));
  dropRights();
  if (speed) {
    target.limitSpeed(*speed);
    if (sourceDisc) sourceDisc->limitSpeed(*speed);
  }

  Run run;
  try {
    switch (kind) {
      case SourceKind::folder: {
        FolderResult result = compareFolder(run, target, source);
        if (run.errors() == 0) {
          std::printf("verify OK: %u files, %llu MB compared\n", result.files,
                      static_cast<unsigned long long>(run.comparedMB()));
          return matches;
        }
        std::printf("verify failed: %u errors in %u files\n", run.errors(), result.files);
        return differs;
      }
      case SourceKind::image: {
        std::uint32_t start = compareImage(run, target, source);
        if (run.errors() == 0) {
          std::printf("verify OK: the image matches the disc from sector %u, %llu MB compared\n", start,
                      static_cast<unsigned long long>(run.comparedMB()));
          return matches;
        }
        std::printf("verify failed: the image differs from the disc (%u errors)\n", run.errors());
        return differs;
      }
      case SourceKind::device: {
        std::uint64_t sectors = compareDiscs(run, *sourceDisc, target);
        if (run.errors() == 0) {
          std::printf("verify OK: %llu sectors match\n", static_cast<unsigned long long>(sectors));
          return matches;
        }
        std::printf("verify failed: the copy differs from the source disc (%u errors)\n", run.errors());
        return differs;
      }
    }
  } catch (const Cancelled&) {
    std::printf("verify cancelled after %llu MB\n", static_cast<unsigned long long>(run.comparedMB()));
    return cancelled;
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_DFL);
  cdio_log_set_handler(&quietLog);
  std::vector<std::string> args(argv + 1, argv + argc);

  try {
    if (!args.empty() && args[0] == "-readISOHeader") {
      if (args.size() != 3) return usage();
      return readHeader(args[1], args[2]);
    }
    std::optional<unsigned> speed;
    if (!args.empty()) {
      if (auto value = valueOf(args[0], "maxSpeed")) {
        auto parsed = parseDecimal(*value, 1000);
        if (!parsed || *parsed == 0) return usage();
        speed = static_cast<unsigned>(*parsed);
        args.erase(args.begin());
      }
    }
    if (args.size() != 2 || args[0].empty() || args[1].empty() || args[0][0] == '-' || args[1][0] == '-')
      return usage();
    return verify(speed, args[0], args[1]);
  } catch (const Failure& failure) {
    std::printf("error: %s\n", failure.what());
    return failed;
  } catch (const std::exception& failure) {
    std::printf("error: %s\n", failure.what());
    return failed;
  }
}
