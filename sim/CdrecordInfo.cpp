// The information and tray commands of the lab's cdrecord.
#include "Cdrecord.h"

#include <sys/stat.h>

#include "Sys.h"

namespace sim {

// Works from the lab's configuration alone, so a drive locked by another process is listed too.
int Cdrecord::scanbus() {
  if (!lab_.exists())
    throw CdrecordExit{
        format("%s: No such file or directory. \nCannot open SCSI driver!\n"
               "For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n"
               "For possible transport specifiers try 'wodim dev=help'.\n"
               "For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n"
               "the wodim documentation.\n",
               kCdrecordName)};
  // Only the bare transport words are accepted with -scanbus; a drive address such as dev=0,1,0
  // ends in "Invalid argument".
  bool atapi = opts_.dev &&
               (*opts_.dev == "ATAPI" || *opts_.dev == "ATAPI:" || *opts_.dev == "ATA" || *opts_.dev == "ATA:");
  if (opts_.dev && !atapi)
    throw CdrecordExit{format("%s: Invalid argument. \nCannot open SCSI driver!\n", kCdrecordName)};
  if (atapi)
    err("WARNING: the ATAPI: method is considered deprecated on modern kernels!\n"
        "Mapping device specification to ATA: method now.\n"
        "To force the old ATAPI: method, replace ATAPI: with OLDATAPI:\n"
        "scsidev: 'ATA:'\ndevname: 'ATA'\nscsibus: -1 target: -1 lun: -1\n");
  // Drives on the IDE bus answer only the ATA transport, as drives under
  // the ide-cd driver do; the others only the SCSI scan.
  int count = lab_.driveCount();
  int targets = std::max(8, count);
  std::string text = "scsibus0:\n";
  for (int t = 0; t < targets; ++t) {
    text += format("\t0,%d,0\t%3d) ", t, t);
    if (t < count) {
      DriveConfig c = lab_.config(t);
      // A drive on the other transport keeps its slot and is shown as "*", so the target number
      // equals the drive number in both scans.
      if ((c.ide != 0) == atapi) {
        text += format("'%-8.8s' '%-16.16s' '%-4.4s' Removable CD-ROM\n", c.vendor.c_str(), c.model.c_str(),
                       c.revision.c_str());
        continue;
      }
    }
    text += "*\n";
  }
  out(text);
  return 0;
}

int Cdrecord::devices() {
  int count = lab_.exists() ? lab_.driveCount() : 0;
  std::string lines;
  // n stays the lab's drive number even when IDE drives are skipped. A lab with nothing but IDE
  // drives ends in the same error as one without drives.
  for (int n = 0; n < count; ++n) {
    DriveConfig c = lab_.config(n);
    if (c.ide) continue;  // only the SCSI generic devices
    struct stat st {};
    std::string mode = "------";
    // When stat fails the mode stays "------" and the drive is still listed.
    if (::stat(lab_.devFile(n).c_str(), &st) == 0) {
      const mode_t bits[] = {S_IRUSR, S_IWUSR, S_IRGRP, S_IWGRP, S_IROTH, S_IWOTH};
      // The bits alternate read and write for owner, group and others, so mode 0660 becomes
      // "rwrw--".
      for (int i = 0; i < 6; ++i)
        if (st.st_mode & bits[i]) mode[static_cast<size_t>(i)] = i % 2 ? 'w' : 'r';
    }
    lines += format("%d  dev='%s'\t%s : '%s' '%s'\n", n, lab_.devFile(n).c_str(), mode.c_str(), c.vendor.c_str(),
                    c.model.c_str());
  }
  if (lines.empty())
    throw CdrecordExit{format("%s: No such file or directory. \nCannot open SCSI driver!\n", kCdrecordName)};
  const char* rule = "---------------------------------------------------------\n";
  int shown = 0;
  // Each listed drive adds exactly one line, so counting newlines gives the number found without
  // the skipped IDE drives.
  for (char ch : lines) shown += ch == '\n';
  out(format("%s: Overview of accessible drives (%d found) :\n", kCdrecordName, shown) + rule + lines + rule);
  return 0;
}

// Everything here comes from the drive's configuration, so no medium is needed.
int Cdrecord::prcap() {
  printInquiry();
  const DriveConfig& c = drive_->config();
  auto does = [](bool yes, const char* what) { return format("  Does %s%s\n", yes ? "" : "not ", what); };
  std::string text = "\nDrive capabilities, per MMC-3 page 2A:\n\n";
  text += does(true, "read CD-R media");
  text += does(c.writes(MediumKind::CDR), "write CD-R media");
  text += does(true, "read CD-RW media");
  text += does(c.writes(MediumKind::CDRW), "write CD-RW media");
  text += does(c.readsDvd(), "read DVD-ROM media");
  text += does(c.readsDvd(), "read DVD-R media");
  text += does(c.writes(MediumKind::DVDR), "write DVD-R media");
  text += does(c.writes(MediumKind::DVDRAM), "read DVD-RAM media");
  text += does(c.writes(MediumKind::DVDRAM), "write DVD-RAM media");
  text += does(c.writer, "support test writing");
  text += "\n";
  text += does(true, "read Mode 2 Form 1 blocks");
  text += does(c.writer, "support Buffer-Underrun-Free recording");
  text += does(true, "read multi-session CDs");
  text += "\n  Loading mechanism type: tray\n";
  text += does(true, "support ejection of CD via START/STOP command");
  // Single CD speed counts as 176 kB/s, so a 48x reader shows 8448 kB/s.
  text += format("\n  Maximum read  speed: %5d kB/s (CD %3dx, DVD %2dx)\n", c.readSpeedCD * 176, c.readSpeedCD,
                 c.readSpeedDVD);
  if (c.writer)
    text += format("  Maximum write speed: %5d kB/s (CD %3dx, DVD %2dx)\n", c.writeSpeed(MediumKind::CDR) * 176,
                   c.writeSpeed(MediumKind::CDR), c.writeSpeed(MediumKind::DVDR));
  out(text);
  return 0;
}

// Does not ask for a medium: an empty drive still prints its driver lines and returns 0.
int Cdrecord::checkdrive() {
  drive_->settle(false);
  printHeader(true);
  return 0;
}

int Cdrecord::inquiry() {
  drive_->settle(false);
  if (opts_.scsiVerbose > 0) {
    // The drive answers TEST UNIT READY first: this is how a caller tells
    // an empty drive from a loaded or a busy one.
    std::optional<Sense> sense;
    // Only one condition is reported, with the not-ready fault ahead of the tray and disc tests. A
    // loaded, ready drive leaves sense empty.
    if (drive_->fault().fault == Fault::NotReady) {
      sense = kSenseBecomingReady;
      drive_->faultFired();
    } else if (drive_->trayOpen()) {
      sense = kSenseNoMediumTrayOpen;
    } else if (!drive_->hasDisc()) {
      sense = kSenseNoMediumTrayClosed;
    }
    printScsi(kCdrecordName, where_, cmdTestUnitReady(), sense, true, false);
    printScsi(kCdrecordName, where_, cmdInquiry(), std::nullopt, true, false);
    const DriveConfig& c = drive_->config();
    // These 28 characters follow the 8 header bytes below, which makes the 36 bytes the message
    // announces. The field widths must stay fixed for that sum to hold.
    std::string data = format("%-8.8s%-16.16s%-4.4s", c.vendor.c_str(), c.model.c_str(), c.revision.c_str());
    std::string hex = "05 80 05 32 5B 00 00 00";
    // Read as unsigned char so that a byte above 0x7F prints as two hex digits instead of a
    // sign-extended value.
    for (unsigned char ch : data) hex += format(" %02X", ch);
    errf("Got 36 (0x24), expecting 36 (0x24) bytes of data.\nReceived Data: %s\n", hex.c_str());
  }
  printHeader(false);
  return 0;
}

int Cdrecord::atip() {
  // The header goes out before the medium is checked, so a failure still shows which drive was
  // asked.
  printHeader(true);
  requireMedium();
  printAtip();
  return 0;
}

int Cdrecord::toc() {
  printHeader(true);
  requireMedium();
  const Disc& d = drive_->disc();
  // This check also guards the tracks.back() calls below, which need at least one track.
  if (d.blank()) {
    printScsi(kCdrecordName, where_, cmdReadToc(0), kSenseInvalidField, opts_.scsiVerbose > 0, true);
    cdrecordFail("Cannot read TOC/PMA");
  }
  std::string text = format("first: 1 last %zu\n", d.tracks.size());
  for (size_t i = 0; i < d.tracks.size(); ++i) {
    const Track& t = d.tracks[i];
    Msf m = blockToMsf(t.start);
    // The number in brackets is the address in 512-byte units, four to a block: block 16 shows as
    // 64. Audio tracks get control 0 and data tracks 4.
    text += format("track: %3zu lba: %9ld (%9ld) %02d:%02d:%02d adr: 1 control: %d mode: %d\n", i + 1, t.start,
                   t.start * 4, m.m, m.s, m.f, t.audio ? 0 : 4, t.audio ? 0 : 1);
  }
  // The lead-out begins where the last track ends and takes its control value from that track.
  long lout = d.tracks.back().end();
  Msf m = blockToMsf(lout);
  text += format("track:lout lba: %9ld (%9ld) %02d:%02d:%02d adr: 1 control: %d mode: -1\n", lout, lout * 4, m.m, m.s,
                 m.f, d.tracks.back().audio ? 0 : 4);
  out(text);
  return 0;
}

int Cdrecord::msinfo() {
  // Only the numbers: a caller reads the first line.
  if (opts_.verbose > 0) printHeader(true);
  requireMedium();
  const Disc& d = drive_->disc();
  if (d.blank()) {
    printScsi(kCdrecordName, where_, cmdReadToc(1), kSenseInvalidField, opts_.scsiVerbose > 0, true);
    cdrecordFail("Cannot read session offset");
  }
  // A closed or pressed disc has no next writable address, so there is no second number to give.
  if (d.closed || !d.type().recordable) cdrecordFail("Cannot read first writable address");
  if (opts_.verbose > 0) outf("session offset: %ld\n", d.lastSessionStart());
  // The start of the last session and the next writable block, the pair that genisoimage takes
  // with -C.
  outf("%ld,%ld\n", d.lastSessionStart(), d.nextWritable());
  return 0;
}

int Cdrecord::eject() {
  // run calls this after atip, toc, msinfo or blank as well. The header is left out then, which
  // also keeps the -msinfo output to its numbers.
  if (!opts_.atip && !opts_.toc && !opts_.msinfo && opts_.blank.empty()) printHeader(true);
  if (!drive_->trayOpen()) drive_->openTray();
  return 0;
}

int Cdrecord::load() {
  printHeader(true);
  // A tray already closed is left alone, and the status is 0 whether or not a disc is inside.
  if (drive_->trayOpen()) drive_->closeTray();
  return 0;
}

}  // namespace sim
