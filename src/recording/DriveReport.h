// What drives say about themselves, read from cdrecord's reports one line
// at a time: the bus scan ("-scanbus"), the list of drive devices
// ("--devices"), the inquiry block every command prints ("Vendor_info",
// "Identification" or the older "Identifikation", "Revision"), and what a
// drive writes and reads: the MMC profile list ("Profile: 0x001B (DVD+R)",
// printed with -v by -checkdrive and every write) and the capabilities of
// mode page 2A ("Does write DVD-R media", printed by -prcap).
//
// Parsers keep plain state and never fail: a line they do not know is
// skipped. Used by discovery and the probe, on one thread each.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

// One drive line of "cdrecord -scanbus":
//   "\t4,0,0\t  400) 'Optiarc ' 'DVD RW AD-7560A ' 'DX09' Removable CD-ROM"
struct ScanEntry {
  int bus = 0, target = 0, lun = 0;
  std::string vendor, model, revision;  // as quoted, blanks kept
  // Vendor and model as the scan prints them, with every character between
  // the quotes: "Optiarc  DVD RW AD-7560A " (the configuration key is built
  // from it, so it must not change).
  std::string scanName;
  // "b,t,l".
  std::string address() const;
};
// nullopt for every other line (headers, "*" slots, disks).
std::optional<ScanEntry> parseScanLine(const char* line);

// "0  dev='/dev/scd0'      rwrw-- : 'AOPEN' 'CD-RW CRW2440'" of
// "wodim --devices".
struct DeviceEntry {
  std::string path;         // "/dev/scd0"
  std::string permissions;  // "rwrw--" as wodim shows it
  std::string vendor, model;
};
std::optional<DeviceEntry> parseDevicesLine(const char* line);

// "ATA:1,0,0 AOPEN , CD-RW CRW2440 , 2.02" of "cdrdao scanbus" (newer
// versions name the device file: "/dev/sr0 : Optiarc , DVD RW AD-7560A ,
// DX09").
struct CdrdaoDrive {
  std::string device, vendor, model, revision;
};
std::optional<CdrdaoDrive> parseCdrdaoScanLine(const char* line);

// Vendor, model and revision of the inquiry block, blanks at the end cut.
class InquiryParser {
 public:
  void parse(const char* line);
  // "Vendor Model Revision" (the parts found, joined by one blank).
  std::string name() const;
  bool found() const { return !vendor.empty() || !model.empty(); }

  std::string vendor, model, revision;
};

// The media a drive writes and reads, as its reports say.
class CapabilityParser {
 public:
  void parse(const char* line);

  // Names of MediumKinds.h ("CD-R", "DVD+R DL", "DVD-RAM", ...).
  std::set<std::string> profileWrites;  // recordable profiles of the profile list
  std::set<std::string> pageWrites;     // "Does write ... media" of page 2A
  std::set<std::string> pageNotWrites;  // "Does not write ... media"
  bool profilesSeen = false;
  bool pageSeen = false;
  std::set<int> profiles;   // every profile number listed
  int currentProfile = -1;  // "Current: 0x0009", -1 when not printed
  // The profile list can be trusted: it holds the current profile (a list
  // cut short lacks it).
  bool profilesComplete() const;
  bool readsDVD = false;  // a DVD profile, or "Does read DVD-ROM media"
  bool readsBD = false;
};

// The media a drive writes, by the first source that knows: page 2A for
// CD-R, CD-RW and DVD-R (it has no entries for the others), the profile
// list for every kind, and only when the drive reported neither, patterns
// of its name ("CD-RW", "DVD+-RW", "DVDRAM", ...). Names of MediumKinds.h.
std::set<std::string> writtenMedia(const CapabilityParser& report, const std::string& driveName);
// Whether the name alone marks a CD writer or a DVD writer (the last resort).
bool nameSaysCdWriter(const std::string& name);
bool nameSaysDvdWriter(const std::string& name);
