// ARDrootGate: the daemon's privileged hand, installed set-user-id root.
//
//   ARDrootGate -listIDEDevices
//       one line "DEVICE MEDIA DRIVER" per IDE device in /proc/ide
//   ARDrootGate -prepareDevice dev=PATH uid=N
//       gives user N read and write access to an optical drive's device
//
// Every argument comes from a caller we do not trust: only optical drives'
// devices are touched, and a caller other than root may only prepare a
// device for himself.
#include "OpticalDevice.h"
#include "Platform.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ardhelpers;

namespace {

int usage() {
  std::printf(
      "usage: ARDrootGate -listIDEDevices\n"
      "       ARDrootGate -prepareDevice dev=PATH uid=N\n");
  return 1;
}

std::string trimmed(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string firstWord(const std::string& text) {
  std::string word = trimmed(text);
  std::size_t blank = word.find_first_of(" \t\r\n");
  return blank == std::string::npos ? word : word.substr(0, blank);
}

// A word of our output must stay one word: the daemon splits at blanks.
bool isWord(const std::string& word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

int listIdeDevices() {
  std::string ide = procRoot() + "/ide/hd";
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string dir = ide + letter;
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    auto media = readSmallFile(dir + "/media", 256);
    if (!media) continue;
    std::string kind = firstWord(*media);
    auto driverText = readSmallFile(dir + "/driver", 256);
    std::string driver = driverText ? firstWord(*driverText) : "";
    if (!isWord(kind)) continue;
    std::printf("/dev/hd%c %s %s\n", letter, kind.c_str(), isWord(driver) ? driver.c_str() : "unknown");
  }
  return 0;
}

int prepareDevice(const std::vector<std::string>& args) {
  std::optional<std::string> path;
  std::optional<std::string> uidText;
  for (const std::string& arg : args) {
    if (auto value = valueOf(arg, "dev"); value && !path)
      path = std::string(*value);
    else if (auto number = valueOf(arg, "uid"); number && !uidText)
      uidText = std::string(*number);
    else
      return usage();
  }
  if (!path || !uidText) return usage();
  // (uid_t)-1 means "leave unchanged" to chown; it is no user.
  auto uid = parseDecimal(*uidText, static_cast<uid_t>(-1) - 1);
  if (!uid) {
    std::printf("error: uid=%s is not a user id\n", uidText->c_str());
    return 1;
  }
  auto owner = static_cast<uid_t>(*uid);
  if (::getuid() != 0 && ::getuid() != owner) {
    std::printf("error: a device may only be prepared for the caller's own user id\n");
    return 1;
  }

  try {
    OpticalDevice device = findOpticalDevice(*path);
    giveToUser(device, owner);
    std::printf("prepared %s (%s) for user %u\n", device.path.c_str(), device.kind.c_str(), owner);
    return 0;
  } catch (const Failure& failure) {
    std::printf("error: %s\n", failure.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "-listIDEDevices") return listIdeDevices();
  if (!args.empty() && args[0] == "-prepareDevice" && args.size() == 3)
    return prepareDevice({args.begin() + 1, args.end()});
  return usage();
}
