// The lab directory: its settings, its drives and the device files that
// stand for them. Every program of the lab finds it through the
// environment variable ARDSIM_DIR (default /var/lib/ardsim).
//
// Layout below the lab directory:
//   lab.conf               speed=fast|real|FACTOR, autoload=on|off
//   drives/N/drive.conf    kind, vendor, model, revision, speeds, IDE letter
//   drives/N/medium.conf   tray, medium kind, closed, tracks (one line each),
//                          placed (a disc the operator put in)
//   drives/N/fault.conf    injected fault
//   drives/N/lock          held (flock) by the program using the drive
//   drives/N/audio/        PCM of audio tracks, one file per track
//   drives/N/ejected/      discs that left the drive with data on them
//   dev/srN                the disc's bytes, block b at offset b * 2048
//   dev/hdX, proc/ide/hdX  IDE drives (ardsim init --ide)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Medium.h"

namespace sim {

constexpr const char* kDefaultLabDir = "/var/lib/ardsim";
constexpr long kBlockSize = 2048;
constexpr long kAudioFrameSize = 2352;

struct LabSettings {
  double speed = 0;  // 0: as fast as possible; otherwise times faster than a real drive
  bool autoload = false;
};

// "fast", "real" or a positive factor; nullopt for anything else.
std::optional<double> parseSpeed(const std::string& text);
std::string speedText(double speed);

// What a drive is: fixed when the drive is created.
struct DriveConfig {
  bool writer = true;
  std::string vendor = "ARDSIM";
  std::string model;
  std::string revision = "1.00";
  char ide = 0;                            // IDE letter ("c" for /dev/hdc), 0 for a SCSI drive
  std::map<std::string, int> writeSpeeds;  // by medium name; missing: 0
  int readSpeedCD = 48;
  int readSpeedDVD = 16;  // 0: the drive reads no DVDs
  // The MMC profiles the drive lists (wodim -v prints them, in this
  // order); empty for a drive of the time before profile lists, which
  // reports only page 2A.
  std::vector<int> profiles;

  int writeSpeed(MediumKind kind) const;
  // Whether the drive writes (has a profile for, or a speed for) a kind.
  bool writes(MediumKind kind) const;
  bool readsDvd() const { return readSpeedDVD > 0; }
  // Vendor, model and revision joined by blanks.
  std::string displayName() const;
};

// The drives the lab offers, with the names and capabilities of real ones
// (the transcripts in tests/data/realtools show them).
struct DriveModel {
  DriveConfig config;
  const char* transcript;  // where the drive is seen
};
const std::vector<DriveModel>& driveModels();
// The model of that name (as the drive reports it, "DVD RW AD-7560A",
// without regard to case and the blanks around it); nullptr when none.
const DriveModel* findDriveModel(const std::string& model);

// Optiarc DVD RW AD-7560A, and TOSHIBA DVD-ROM SD-R2102.
DriveConfig defaultWriter();
DriveConfig defaultReader();

class Lab {
 public:
  // The lab of ARDSIM_DIR, or of the default directory.
  static std::string configuredDir();
  explicit Lab(std::string dir);
  static Lab fromEnvironment() { return Lab(configuredDir()); }

  const std::string& dir() const { return dir_; }
  // True when the directory holds a lab made by ardsim init.
  bool exists() const;
  std::string devDir() const { return dir_ + "/dev"; }
  std::string driveDir(int n) const;
  std::string devFile(int n) const;

  int driveCount() const;
  DriveConfig config(int n) const;
  LabSettings settings() const;
  void saveSettings(const LabSettings& s) const;

  // Which drive a device argument names: an address "b,t,l" (drive N is
  // "0,N,0"; IDE drives also "ATAPI:0,N,0"), the drive's device file, a
  // system name like /dev/sr1 or /dev/hdc, or a number. nullopt otherwise.
  std::optional<int> findDrive(std::string_view deviceArg) const;
  // Drive numbers of the IDE drives, in drive order.
  std::vector<int> ideDrives() const;

  // Creates a lab (kept settings of an existing one are replaced).
  void create(int writers, int readers, bool ide) const;
  // Adds a drive; returns its number.
  int addDrive(const DriveConfig& config) const;

 private:
  void writeDriveConfig(int n, const DriveConfig& config) const;
  void writeIdeEntries() const;

  std::string dir_;
};

// True for a bus,target,lun address without a transport ("0,1,0"): what
// today's wodim warns about.
bool isPseudoScsiAddress(std::string_view deviceArg);

// An error that names a lab problem for the operator.
std::string noLabMessage(const Lab& lab);

}  // namespace sim
