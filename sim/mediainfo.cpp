// dvd+rw-mediainfo-dummy: dvd+rw-mediainfo 7.1 for the lab's drives. Reports
// the mounted DVD medium and its disc and track state; CDs and empty drives
// end the report as the real program ends it: no "Mounted Media" line, then
// ":-( non-DVD media mounted, exiting..." (exit 252) or ":-( no media
// mounted, exiting..." (exit 251), as dvd+rw-mediainfo.cpp does.
#include "Drive.h"
#include "Lab.h"
#include "Sys.h"

namespace sim {
namespace {

// Prints a report on one drive and its disc, section by section, in the layout of
// dvd+rw-mediainfo. report() derives the figures from the drive's configuration and the disc
// record; when it cannot go on, it throws an Exit, whose text and status main() passes on.
// Sections printed before that point stay in the output, so the order of the checks is part of the
// result.
struct Exit {
  std::string text;
  int status;
};

constexpr int kUsageStatus = 150;
// FATAL_START(errno) of dvd+rw-tools: 128 | errno.
constexpr int kNoMedium = 128 | ENOMEDIUM;
constexpr int kNotDvd = 128 | EMEDIUMTYPE;

int report(const std::string& device) {
  Lab lab = Lab::fromEnvironment();
  OpenedDrive opened = openDevice(lab, device);
  if (!opened.drive) {
    // A path that is not a drive is reported as ENODEV, which gives the status 128 + 19 = 147.
    int e = opened.error == ENOTTY ? ENODEV : opened.error;
    throw Exit{format("%s: unable to open: %s\n", device.c_str(), errorText(e).c_str()), 128 + e};
  }
  Drive& drive = *opened.drive;
  drive.settle(false);
  const DriveConfig& c = drive.config();
  // Each field is both padded and cut to the fixed width it has in a SCSI INQUIRY reply: 8, 16 and
  // 4 characters.
  outf("INQUIRY:                [%-8.8s][%-16.16s][%-4.4s]\n", c.vendor.c_str(), c.model.c_str(), c.revision.c_str());
  // Comes after the INQUIRY line, since a drive that is not ready still identifies itself.
  if (drive.fault().fault == Fault::NotReady) {
    drive.faultFired();
    throw Exit{":-[ TEST UNIT READY failed with SK=2h/ASC=04h/ACQ=01h]: Resource temporarily unavailable\n", 1};
  }
  out("GET [CURRENT] CONFIGURATION:\n");
  if (drive.trayOpen() || !drive.hasDisc()) throw Exit{":-( no media mounted, exiting...\n", kNoMedium};
  const Disc& disc = drive.disc();
  const MediumType& t = disc.type();
  if (!t.dvd) throw Exit{":-( non-DVD media mounted, exiting...\n", kNotDvd};
  bool restricted = t.kind == MediumKind::DVDRW && disc.formatted;
  // A drive that does not write the kind reads it as a pressed disc.
  bool pressed = !c.writes(t.kind) && t.recordable;
  // The pressed case is tested first, so a formatted DVD-RW in a drive that cannot write it shows
  // as 10h, DVD-ROM, and not as 13h.
  outf(" Mounted Media:         %Xh, %s\n",
       pressed      ? 0x10
       : restricted ? 0x13
                    : t.profile,
       pressed      ? "DVD-ROM"
       : restricted ? "DVD-RW Restricted Overwrite"
                    : t.profileName);
  // 0 for a drive that is no writer, which drops the write speed lines below. At speed 4 they show
  // 4 * 1385 = 5540KB/s.
  int speed = c.writer ? std::min(c.writeSpeed(t.kind), t.maxSpeed) : 0;
  if (t.kind == MediumKind::DVDPlusR || t.kind == MediumKind::DVDPlusRW)
    outf(" Media ID:              ARDSIM/%03d\n", t.profile);
  else
    outf(" Media ID:              ARDSIM%-6.6s\n", "D01");
  if (speed > 0) {
    outf(" Current Write Speed:   %.1fx1385=%dKB/s\n", static_cast<double>(speed), speed * 1385);
    outf(" Write Speed #0:        %.1fx1385=%dKB/s\n", static_cast<double>(speed), speed * 1385);
  }
  long capacity = disc.capacity();
  // This section is always printed, so a speed of 0 is shown as 1 here. The last block is capacity
  // - 1, as counting starts at 0.
  outf(
      "GET [CURRENT] PERFORMANCE:\n"
      " Write Performance:     %.1fx1385=%dKB/s@[0 -> %ld]\n",
      static_cast<double>(std::max(speed, 1)), std::max(speed, 1) * 1385, capacity - 1);
  bool overwrite = t.kind == MediumKind::DVDPlusRW || restricted;
  // A formatted rewritable disc reads "complete" even with nothing on it
  // (dvd+rw-complete-formatted-asus24b1st-ubuntu1404.txt).
  const char* status = disc.blank() && !(overwrite && disc.formatted) ? "blank"
                       : overwrite || disc.closed                     ? "complete"
                                                                      : "appendable";
  // An open sequential disc counts the empty session that would come next: with one session
  // written it reports 2 sessions, the last of them "empty". Once closed it reports 1. The track
  // count below follows the same rule, and a blank disc shows 1 for both.
  int sessions = std::max(1, disc.sessionCount() + (disc.blank() || disc.closed || overwrite ? 0 : 1));
  const char* last = disc.blank() ? "empty" : disc.closed || overwrite ? "complete" : "empty";
  size_t tracks = disc.tracks.size() + (disc.blank() || disc.closed || overwrite ? 0 : 1);
  outf(
      "READ DISC INFORMATION:\n"
      " Disc status:           %s\n"
      " Number of Sessions:    %d\n"
      " State of Last Session: %s\n"
      " \"Next\" Track:          %zu\n"
      " Number of Tracks:      %zu\n",
      status, sessions, last, std::max<size_t>(1, tracks), std::max<size_t>(1, tracks));
  // blank() is asked before tracks.back(), which must not be called on an empty list. A blank disc
  // shows one track from block 0 over the whole capacity.
  long start = disc.blank() ? 0 : disc.tracks.back().start;
  long size = disc.blank() ? capacity : disc.tracks.back().length;
  long next = disc.blank() ? 0 : disc.nextWritable();
  outf(
      "READ TRACK INFORMATION[#%zu]:\n"
      " Track State:           %s\n"
      " Track Start Address:   %ld*2KB\n"
      " Next Writable Address: %ld*2KB\n"
      " Free Blocks:           %ld*2KB\n"
      " Track Size:            %ld*2KB\n",
      std::max<size_t>(1, disc.tracks.size()), disc.blank() ? "blank" : "complete", start, next,
      std::max(0L, capacity - next), size);
  // Shows the space in use, not the size of the medium; that is in the performance section.
  long used = disc.end();
  outf("READ CAPACITY:          %ld*2048=%lld\n", used, static_cast<long long>(used) * 2048);
  return 0;
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv) {
  using namespace sim;
  // Exactly one argument, the device, is accepted; there are no options.
  if (argc != 2) {
    err("usage: dvd+rw-mediainfo /dev/dvd\n");
    return kUsageStatus;
  }
  try {
    return report(argv[1]);
  } catch (const Exit& e) {
    err(e.text);
    return e.status;
  } catch (const std::exception& e) {
    errf(":-( %s\n", e.what());
    return 1;
  }
}
