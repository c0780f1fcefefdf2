// The simulation variant of ARDverify: the real ARDverify beside it, which
// reads lab discs as files, except that the fault "hang-verify" of the
// drive named last (the device) makes it hang before it reads.
#include <cerrno>
#include <climits>
#include <string>
#include <unistd.h>

#include "Drive.h"
#include "Lab.h"
#include "Sys.h"

int main(int argc, char** argv) {
  using namespace sim;
  Lab lab = Lab::fromEnvironment();
  if (argc >= 3 && lab.exists())
    if (auto n = lab.findDrive(argv[argc - 1])) Drive(lab, *n).strikeHangIn(Fault::HangVerify);
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  std::string real = dir + "ARDverify";
  char target[PATH_MAX];
  ssize_t same = ::readlink(real.c_str(), target, sizeof target - 1);
  if (same > 0 && std::string(target, static_cast<size_t>(same)).find("ARDverify-dummy") != std::string::npos) {
    errf("ARDverify: %s is a link to this program\n", real.c_str());
    return 127;
  }
  argv[0] = real.data();
  ::execv(real.c_str(), argv);
  errf("ARDverify: cannot run %s: %s\n", real.c_str(), errorText(errno).c_str());
  return 127;
}
