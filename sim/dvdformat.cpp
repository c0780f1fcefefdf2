// dvd+rw-format-dummy: dvd+rw-format 7.1 for the lab's rewritable DVDs.
// Formats a DVD+RW, turns a DVD-RW into restricted overwrite (or back into
// sequential mode with -blank); refuses every other medium.
//
// As the real program, it exits 0 whatever happened: there a parent process
// waits for the worker that does the job and always ends with 0, so its
// failures are known only by their ":-(" and ":-[" lines
// (dvd+rw-format/no-device-thismachine.txt, lead-out-fail-close-session).
#include <unistd.h>

#include "AtomicFile.h"
#include "Drive.h"
#include "Lab.h"
#include "Pace.h"
#include "Sys.h"

namespace sim {
namespace {

const char* const kBanner = "* BD/DVD\xC2\xB1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n";
const char* const kUsage =
    "- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]]\n"
    "         [-ssa[=none|default|max|XXXm]] /dev/dvd\n";

struct Exit {
  std::string text;
  int status;
};

[[noreturn]] void fail(const std::string& line) { throw Exit{line + "\n", 0}; }

struct Options {
  bool force = false, blank = false, leadOut = false;
  std::string device;
};

int formatDrive(const Options& o) {
  Lab lab = Lab::fromEnvironment();
  Pace pace(lab.exists() ? lab.settings().speed : 0);
  OpenedDrive opened = openDevice(lab, o.device);
  if (!opened.drive)
    fail(format(":-( unable to open(\"%s\"): %s", o.device.c_str(),
                errorText(opened.error == ENOTTY ? ENODEV : opened.error).c_str()));
  Drive& drive = *opened.drive;
  drive.settle(true);
  FaultSetting fault = drive.fault();
  if (fault.fault == Fault::NotReady) {
    drive.faultFired();
    fail(":-[ TEST UNIT READY failed with SK=2h/ASC=04h/ACQ=01h]: Resource temporarily unavailable");
  }
  if (!drive.hasDisc()) fail(":-[ TEST UNIT READY failed with SK=2h/ASC=3Ah/ACQ=01h]: No medium found");
  Disc& disc = drive.disc();
  MediumKind kind = disc.kind;
  if (!drive.config().writer || (kind != MediumKind::DVDPlusRW && kind != MediumKind::DVDRW))
    fail(":-( mounted media doesn't appear to be DVD\xC2\xB1RW, DVD-RAM or Blu-ray");

  bool toSequential = false;
  if (kind == MediumKind::DVDPlusRW) {
    err("* 4.7GB DVD+RW media detected.\n");
  } else {
    errf("* 4.7GB DVD-RW media in %s mode detected.\n", disc.formatted ? "Restricted Overwrite" : "Sequential");
    toSequential = o.blank;
    if (!disc.formatted && !o.blank && !o.force) {
      err("- you have the option to re-run dvd+rw-format with:\n"
          "  -force[=full] to enforce new format or mode transition\n"
          "                and wipe the data;\n"
          "  -blank[=full] to change to Sequential mode.\n"
          "- given the time to apply full blanking procedure I've chosen\n"
          "  to insist on -force option upon mode transition.\n");
      return 0;
    }
  }
  if (disc.formatted && !o.force && !o.blank) {
    long kib = disc.capacity() * 2;
    errf(
        "- media is already formatted, lead-out is currently at\n"
        "  %ld KiB which is %.1f%% of total capacity.\n"
        "- you have the option to re-run dvd+rw-format with:\n"
        "  -lead-out  to elicit lead-out relocation for better\n"
        "             DVD-ROM compatibility, data is not affected;\n"
        "  -force     to enforce new format (not recommended)\n"
        "             and wipe the data.\n",
        kib, 100.0);
    return 0;
  }

  // The progress overwrites itself with backspaces, as on a terminal: a
  // dot first, then the figure; between two figures a spinner takes the
  // place of the "%".
  const char* action = toSequential ? "blanking" : "formatting";
  errf("* %s .", action);
  std::string last = ".";
  double seconds = kind == MediumKind::DVDPlusRW ? 40 : 60;
  const char spinner[] = "|/-\\";
  for (int percent = 0; percent <= 100; ++percent) {
    if (percent % 10 == 5) {
      err(std::string("\b") + spinner[(percent / 10) % 4]);
      last.back() = spinner[(percent / 10) % 4];
    }
    pace.realTime(seconds / 100);
    if (percent == 50) {
      drive.strikeHangOrDie(fault.fault);
      drive.strikeHangIn(Fault::HangBlank);
    }
    std::string now = format("%.1f%%", static_cast<double>(percent));
    err(std::string(last.size(), '\b') + now);
    last = now;
  }
  err("\n");  // the parent's, after a worker that ended well
  // A new format wipes whatever was on the disc.
  AtomicFile empty(drive.devFile(), false);
  empty.commit();
  disc.tracks.clear();
  disc.closed = false;
  disc.formatted = !toSequential;
  drive.save();
  drive.pruneAudio();
  return 0;
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv) {
  using namespace sim;
  err(kBanner);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    err(kUsage);
    return 0;
  }
  // Usage errors too end with the parent's 0.
  Options o;
  for (const std::string& a : args) {
    if (a == "-force" || a == "-force=full")
      o.force = true;
    else if (a == "-blank" || a == "-blank=full")
      o.blank = true;
    else if (a == "-lead-out")
      o.leadOut = true;
    else if (a.rfind("-ssa", 0) == 0) {
    } else if (!a.empty() && a[0] != '-' && o.device.empty())
      o.device = a;
    else {
      err(kUsage);
      return 0;
    }
  }
  if (o.device.empty()) {
    err(kUsage);
    return 0;
  }
  try {
    return formatDrive(o);
  } catch (const Exit& e) {
    err(e.text);
    return e.status;
  } catch (const std::exception& e) {
    errf(":-( %s\n", e.what());
    return 0;
  }
}
