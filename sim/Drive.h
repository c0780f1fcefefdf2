// One drive of the lab: its fixed configuration, its tray and medium, and
// the injected fault. A program that uses the drive holds its lock for the
// whole run, so a second program on the same drive is refused as a busy
// drive refuses it; state changes are written by temporary file and rename.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lab.h"
#include "Medium.h"
#include "Sys.h"

namespace sim {

enum class Fault {
  None,
  WriteError,
  NotReady,
  Hang,
  Die,
  NoFit,
  LowSpeed,
  Corrupt,
  // Hangs of one phase only.
  HangFixate,
  HangVerify,
  HangImage,
  HangBlank,
  HangCopy
};

const char* faultName(Fault f);
std::optional<Fault> parseFault(const std::string& name);
// "write-error, not-ready, ..." for help texts.
std::string faultNames();

struct FaultSetting {
  Fault fault = Fault::None;
  bool once = false;  // cleared after it fired once
};

class Drive {
 public:
  Drive(const Lab& lab, int number);

  int number() const { return number_; }
  const Lab& lab() const { return lab_; }
  const DriveConfig& config() const { return config_; }
  std::string devFile() const { return lab_.devFile(number_); }
  std::string dir() const { return lab_.driveDir(number_); }

  // Takes the drive's lock without waiting and reads the current state.
  bool tryLock();
  // Takes the lock, waiting up to the given seconds (for the operator's
  // commands, which may meet a short query); false when still busy.
  bool lockWaiting(double seconds);
  // Reads the state without the lock (the files are replaced atomically).
  void reload();

  bool trayOpen() const { return trayOpen_; }
  bool hasDisc() const { return disc_.has_value(); }
  Disc& disc() { return *disc_; }
  const Disc& disc() const { return *disc_; }
  std::optional<MediumKind> lastKind() const { return lastKind_; }

  FaultSetting fault() const;
  // A fault that was set with "once" is cleared when it fires.
  void faultFired();
  // The faults that strike the program itself: hang (it stops answering
  // until a signal ends it) and die (SIGKILL, as a tool that crashes). The
  // fault is marked fired first; any other fault returns at once.
  void strikeHangOrDie(Fault fault);
  // The hang of one phase (HangFixate, ...): when the drive's fault is
  // phase, it is marked fired and the program sleeps until killed.
  void strikeHangIn(Fault phase);
  void setFault(const FaultSetting& f) const;

  // Writes medium.conf.
  void save();

  // The program's eject: the tray opens, the disc stays on it.
  void openTray();
  // The tray closes with whatever lies on it.
  void closeTray();
  // The operator takes the disc out (its data goes to ejected/).
  void takeOut();
  // A disc goes in and the tray closes. image, when given, becomes its
  // first session (closed unless keepOpen). byOperator: the operator's
  // disc, which the autoloader leaves in place once (see settle).
  void putIn(MediumKind kind, const std::string& image, bool keepOpen, bool byOperator = false);
  // The discs in ejected/, oldest first (names as there).
  std::vector<std::string> ejectedDiscs() const;
  // The operator puts an ejected disc back and closes the tray; returns
  // its state ("appendable", ...). Throws Failure for an unknown name.
  std::string putBack(const std::string& name);
  // Before a program uses the medium: with the autoloader on, an open tray
  // gets a fresh blank of the last kind, unless it holds a disc the
  // operator put in that no program has changed and no closing tray has
  // met since, which goes back in; otherwise, when the command loads the
  // medium (autoclose), the tray closes as a real drive closes it.
  void settle(bool autoclose);

  // The file of a disc's audio track (raw 2352-byte frames); trackIndex
  // counts all tracks of the disc from 0.
  std::string audioFile(const Disc& disc, size_t trackIndex) const;
  // Removes audio files that belong to no track of the current disc.
  void pruneAudio();

 private:
  void archiveDisc();
  void emptyDevFile();

  const Lab& lab_;
  int number_;
  DriveConfig config_;
  Fd lock_;
  bool trayOpen_ = false;
  bool placed_ = false;      // the operator's disc, not yet met by a closing tray
  std::string placedShape_;  // the disc as it was when placed_ was last known
  std::optional<Disc> disc_;
  std::optional<MediumKind> lastKind_;
};

// A fresh serial number for a disc.
long newDiscSerial();

// The lab drive behind a device argument, locked; error is an errno value
// when there is none (ENOENT: no lab or no such drive, EBUSY: another
// program uses it), as opening a real device would report.
struct OpenedDrive {
  std::unique_ptr<Drive> drive;
  int error = 0;
};
OpenedDrive openDevice(const Lab& lab, const std::string& deviceArg);

}  // namespace sim
