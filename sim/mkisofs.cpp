// The internal mkisofs copy: Debian's genisoimage with the same arguments,
// except that a drive address given to -M (as the daemon passes the
// writer's "dev=" address) names the lab drive's device file, so that a new
// session really carries the files of the earlier ones, and that the file
// names are read as Latin-1 unless the caller names a character set.
// The image has no drive: the fault "hang-image" of any lab drive makes it
// hang before it begins (its version query excepted).
#include <cerrno>
#include <string>
#include <unistd.h>

#include "Drive.h"
#include "Lab.h"
#include "Sys.h"

int main(int argc, char** argv) {
  using namespace sim;
  const char* genisoimage = "/usr/bin/genisoimage";
  std::vector<std::string> args{"genisoimage"};
  // The daemon stores a client's names as Latin-1 bytes unless mkisofs
  // announces UTF-8 in its version line, which genisoimage never does;
  // under a UTF-8 locale genisoimage would refuse those names for Joliet.
  bool charsetGiven = false;
  for (int i = 1; i < argc; ++i) charsetGiven = charsetGiven || std::string(argv[i]) == "-input-charset";
  if (!charsetGiven) args.insert(args.end(), {"-input-charset", "iso8859-1"});
  Lab lab = Lab::fromEnvironment();
  bool haveLab = lab.exists();
  bool versionOnly = argc == 2 && std::string(argv[1]) == "-version";
  if (haveLab && !versionOnly)
    for (int n = 0; n < lab.driveCount(); ++n) Drive(lab, n).strikeHangIn(Fault::HangImage);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args.push_back(a);
    bool previous = a == "-M" || a == "-dev" || a == "-prev-session";
    if (previous && i + 1 < argc) {
      std::string value = argv[++i];
      // Addresses and system device names only: a plain file stays a file.
      bool driveName = value.find(',') != std::string::npos || value.rfind("/dev/", 0) == 0;
      if (haveLab && driveName)
        if (auto n = lab.findDrive(value)) value = lab.devFile(*n);
      args.push_back(value);
    }
  }
  std::vector<char*> argvOut;
  for (std::string& a : args) argvOut.push_back(a.data());
  argvOut.push_back(nullptr);
  ::execv(genisoimage, argvOut.data());
  ::execvp("genisoimage", argvOut.data());
  errf("mkisofs: cannot run %s: %s\n", genisoimage, errorText(errno).c_str());
  return 127;
}
