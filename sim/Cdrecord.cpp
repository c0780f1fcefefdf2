/*
 * Runs one command line against one lab drive and turns the outcome into printed lines and an exit
 * status. The arguments are parsed before a Cdrecord exists, so a bad command line never reaches a
 * drive. run then picks the action, and the queries, blanking and writing it calls share the
 * opened drive, its printed address and the pacing kept in the object. Failures travel up as
 * exceptions to run, which prints them and returns the status. Whatever uses drive_ needs
 * openDrive first, and requireMedium before it relies on a disc.
 */
#include "Cdrecord.h"

#include <algorithm>
#include <sys/stat.h>

#include "Sys.h"

namespace sim {

namespace {

const char* const kNoDriver =
    "Cannot open SCSI driver!\n"
    "For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n"
    "For possible transport specifiers try 'wodim dev=help'.\n"
    "For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n"
    "the wodim documentation.\n";

}  // namespace

void cdrecordFail(const std::string& message) {
  throw CdrecordExit{std::string(kCdrecordName) + ": " + message + "\n", kCdrecordFailed};
}

// pace_ only gets a starting value here; run replaces it with the lab's speed once it has seen
// that the lab exists.
Cdrecord::Cdrecord(CdrecordOptions options) : opts_(std::move(options)), lab_(Lab::fromEnvironment()), pace_(0) {}

int Cdrecord::run() {
  try {
    // The version and help texts are answered before the lab is looked at, so they work without
    // one.
    if (opts_.version) {
      err("Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
          "Wodim 1.1.11\n"
          "Copyright (C) 2006 Cdrkit suite contributors\n"
          "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n");
      return 0;
    }
    if (opts_.help) {
      err(cdrecordHelp());
      return 0;
    }
    if (opts_.blank == "help") {
      err(cdrecordBlankHelp());
      return 0;
    }
    if (lab_.exists()) pace_ = Pace(lab_.settings().speed);
    if (opts_.dev && isPseudoScsiAddress(*opts_.dev)) {
      // What today's wodim says (and then waits five seconds for) on
      // every call that names a drive by bus, target and lun.
      err("WARNING: the deprecated pseudo SCSI syntax found as device specification.\n"
          "Support for that may cease in the future versions of wodim. For now,\n"
          "the device will be mapped to a block device file where possible.\n"
          "Run \"wodim --devices\" for details.\n");
      pace_.realTime(5);
    }
    // These two look over the configured drives without opening one, so they take no lock and come
    // before openDrive.
    if (opts_.devices) return devices();
    if (opts_.scanbus) return scanbus();
    if (!opts_.query() && !opts_.eject && opts_.blank.empty() && opts_.tracks.empty())
      throw CdrecordExit{format("%s: No tracks specified. Need at least one.\n", kCdrecordName)};
    // write opens the drive itself, after its tracks. A blank= in the same command needs the drive
    // earlier; the openDrive inside write then returns at once and the lock is kept.
    if (!opts_.tracks.empty()) {
      if (!opts_.blank.empty()) {
        openDrive();
        if (int status = blank()) return status;
      }
      return write();
    }
    openDrive();
    int status = 0;
    // The first match wins, so -inq with -toc prints only the inquiry. These four return directly
    // and do not reach the -eject step below.
    if (opts_.inq) return inquiry();
    if (opts_.prcap) return prcap();
    if (opts_.checkdrive) return checkdrive();
    if (opts_.load) return load();
    if (opts_.atip)
      status = atip();
    else if (opts_.toc)
      status = toc();
    else if (opts_.msinfo)
      status = msinfo();
    else if (!opts_.blank.empty())
      status = blank();
    // A plain -eject arrives here with status still 0. A failed query throws instead, so the tray
    // then stays as it is.
    if (status == 0 && opts_.eject) status = eject();
    return status;
  } catch (const CdrecordExit& e) {
    err(e.text);
    return e.status;
  } catch (const std::exception& e) {
    errf("%s: %s\n", kCdrecordName, e.what());
    return kCdrecordFailed;
  }
}

void Cdrecord::openDrive() {
  if (drive_) return;
  if (!lab_.exists()) throw CdrecordExit{format("%s: No such file or directory. \n%s", kCdrecordName, kNoDriver)};
  std::optional<int> n;
  // Without dev= the lowest-numbered writer is taken. With dev= a read-only drive is accepted too,
  // since queries work on it; requireWriterWithMedium turns it down for blanking and writing.
  if (!opts_.dev) {
    out("Device was not specified. Trying to find an appropriate drive...\n");
    for (int i = 0; i < lab_.driveCount() && !n; ++i)
      if (lab_.config(i).writer) n = i;
    if (n) outf("Detected CD-R drive: %s\n", lab_.devFile(*n).c_str());
  } else {
    n = lab_.findDrive(*opts_.dev);
  }
  if (!n) throw CdrecordExit{format("%s: No such file or directory. \n%s", kCdrecordName, kNoDriver)};
  drive_ = std::make_unique<Drive>(lab_, *n);
  // If the lock is refused, drive_ stays set without it, but the throw ends the run before
  // anything uses the drive.
  if (!drive_->tryLock())
    throw CdrecordExit{format("%s: Device or resource busy. Cannot open '%s'. \n%s", kCdrecordName,
                              drive_->devFile().c_str(), kNoDriver)};
  // Drive n is shown as 0,n,0, the same address scanbus lists it under.
  where_ = ScsiTarget{0, *n, 0};
}

// Once this returns, drive_->disc() may be used. The not-ready fault is tested before the missing
// disc, so it is reported for an empty drive as well.
void Cdrecord::requireMedium() {
  drive_->settle(true);
  if (drive_->fault().fault == Fault::NotReady) {
    drive_->faultFired();
    printScsi(kCdrecordName, where_, cmdTestUnitReady(), kSenseBecomingReady, opts_.scsiVerbose > 0, true);
    cdrecordFail("CD/DVD-Recorder not ready.");
  }
  if (!drive_->hasDisc()) cdrecordFail("No disk / Wrong disk!");
}

// printHeader asks this before requireMedium has run, so the test for a disc has to come first.
bool Cdrecord::dvdMedium() const { return drive_->hasDisc() && drive_->disc().type().dvd; }

// The slowest of request, drive and medium decides: speed=52 on a 24x drive with a 48x medium
// gives 24. Without speed= the drive's own maximum stands in for the request. The result is at
// least 1, which blank, write and fixate rely on when they divide by it.
int Cdrecord::effectiveSpeed() const {
  const DriveConfig& c = drive_->config();
  int driveMax = 1;
  int mediumMax = 48;
  if (drive_->hasDisc()) {
    const MediumType& t = drive_->disc().type();
    driveMax = std::max(1, c.writeSpeed(t.kind));
    mediumMax = t.maxSpeed;
  }
  int wanted = opts_.speed > 0 ? opts_.speed : driveMax;
  return std::max(1, std::min({wanted, driveMax, mediumMax}));
}

void Cdrecord::printInquiry() {
  const DriveConfig& c = drive_->config();
  // Width and precision together pad short names and cut long ones to 8, 16 and 4 characters.
  outf(
      "Device type    : Removable CD-ROM\n"
      "Version        : 5\n"
      "Response Format: 2\n"
      "Capabilities   : \n"
      "Vendor_info    : '%-8.8s'\n"
      "Identification : '%-16.16s'\n"
      "Revision       : '%-4.4s'\n"
      "Device seems to be: Generic mmc2 %s.\n",
      c.vendor.c_str(), c.model.c_str(), c.revision.c_str(),
      c.writes(MediumKind::DVDR) || c.writes(MediumKind::DVDPlusR) ? "DVD-R/DVD-RW" : "DVD-ROM");
}

void Cdrecord::printProfiles() {
  const DriveConfig& c = drive_->config();
  if (c.profiles.empty()) return;
  // Stays 0 with no disc or an open tray, and then no profile is marked as current.
  int current = 0;
  if (drive_->hasDisc() && !drive_->trayOpen()) {
    const Disc& d = drive_->disc();
    current = d.kind == MediumKind::DVDRW && d.formatted ? 0x13 : d.type().profile;
    // A medium whose profile the drive does not list is shown as 0x10 for a DVD and 0x08 for a CD,
    // so a CD-R (0x0009) in such a drive counts as 0x08.
    if (current != 0 && std::find(c.profiles.begin(), c.profiles.end(), current) == c.profiles.end())
      current = d.type().dvd ? 0x10 : 0x08;  // read as a pressed disc
  }
  std::string text = format("Current: 0x%04X (%s)\n", current, wodimProfileName(current));
  for (int p : c.profiles)
    text += format("Profile: 0x%04X (%s) %s\n", p, wodimProfileName(p), p == current ? "(current)" : "");
  out(text);
}

void Cdrecord::printHeader(bool withDriver) {
  if (opts_.verbose > 0)
    outf(
        "scsidev: '%s'\n"
        "scsibus: %d target: %d lun: %d\n"
        "Linux sg driver version: 3.5.36\n"
        "Wodim version: 1.1.11\n"
        "SCSI buffer size: 64512\n",
        opts_.dev ? opts_.dev->c_str() : "", where_.bus, where_.target, where_.lun);
  printInquiry();
  if (!withDriver) return;
  if (opts_.verbose > 0) printProfiles();
  // Reading drives come first, then DVD. An empty drive that can write CD-R falls through to the
  // CD driver and changes to the DVD lines only once a DVD is in it.
  if (!drive_->config().writer)
    out("Using generic SCSI-3/mmc CD-ROM driver (mmc_cd).\n"
        "Driver flags   : \n"
        "Supported modes: \n");
  else if (dvdMedium() || (!drive_->config().writes(MediumKind::CDR) && !drive_->config().profiles.empty()))
    out("Using generic SCSI-3/mmc DVD-R(W) driver (mmc_mdvd).\n"
        "Driver flags   : SWABAUDIO BURNFREE \n"
        "Supported modes: PACKET SAO\n");
  else
    out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n"
        "Driver flags   : MMC-3 SWABAUDIO BURNFREE \n"
        "Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
}

// Needs a disc in the drive. Medium types with a negative atipIndex print nothing, which is not
// treated as an error.
void Cdrecord::printAtip() {
  const MediumType& t = drive_->disc().type();
  if (t.atipIndex < 0) return;
  Msf in = blockToMsf(t.leadIn, true);
  Msf outMsf = blockToMsf(t.capacity, true);
  outf(
      "ATIP info from disk:\n"
      "  Indicated writing power: %d\n"
      "  Is not unrestricted\n"
      "  %s\n"
      "  Disk sub type: %s\n"
      "  ATIP start of lead in:  %ld (%02d:%02d/%02d)\n"
      "  ATIP start of lead out: %ld (%02d:%02d/%02d)\n"
      "Disk type:    %s\n"
      "Manuf. index: %d\n"
      "Manufacturer: %s\n",
      t.erasable ? 4 : 5, t.erasable ? "Is erasable" : "Is not erasable", t.diskSubType, t.leadIn, in.m, in.s, in.f,
      t.capacity, outMsf.m, outMsf.s, outMsf.f, t.diskType, t.atipIndex, t.manufacturer);
}

}  // namespace sim

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  sim::CdrecordOptions options;
  try {
    options = sim::parseCdrecordOptions(args);
  } catch (const sim::UsageError& e) {
    sim::err(e.text());
    return sim::kCdrecordFailed;
  }
  sim::Cdrecord cdrecord(std::move(options));
  return cdrecord.run();
}
