// The lab's cdrecord (installed as cdrecord-dummy): one run against one
// lab drive, answering with the lines and exit statuses of wodim 1.1.11.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CdrecordOptions.h"
#include "Drive.h"
#include "Lab.h"
#include "Pace.h"
#include "Scsi.h"

namespace sim {

class AtomicFile;

constexpr const char* kCdrecordName = "wodim";
// cdrecord's exit status for every failure (its EX_BAD, -1).
constexpr int kCdrecordFailed = 255;

// Thrown to end the run: the lines are printed on standard error, then the
// program exits with status.
struct CdrecordExit {
  std::string text;
  int status = kCdrecordFailed;
};

// "wodim: " + message + newline, as cdrecord's error messages read.
[[noreturn]] void cdrecordFail(const std::string& message);

class Cdrecord {
 public:
  explicit Cdrecord(CdrecordOptions options);
  // Runs the command line; returns the exit status.
  int run();

 private:
  // Queries (CdrecordInfo.cpp).
  int scanbus();
  int inquiry();
  int atip();
  int toc();
  int msinfo();
  int eject();
  int load();
  int prcap();
  int checkdrive();
  int devices();
  // Blanking and writing (CdrecordWrite.cpp).
  struct Source;
  struct Burn;
  // The drive's header lines; fails unless it writes and holds a medium.
  void requireWriterWithMedium();
  int blank();
  // The disc's state after a blank of this MMC type.
  void applyBlank(int type);
  int write();
  // wodim's "Last chance to quit" countdown, then "Operation starts".
  void countdown(const char* mode);
  // The tracks of the command line opened and measured, before the drive
  // is, as cdrecord does; fails on a track it cannot write.
  std::vector<Source> openTracks(bool& stdinUsed);
  void openTrackFile(Source& s);
  // The "Track 01: data ..." lines; the blocks all tracks need.
  long printTracks(const std::vector<Source>& sources);
  // The session's size, the next writable address and the room on the
  // medium as wodim reports them; fails on a closed or pressed disc.
  // Returns the medium's blocks.
  long checkRoom(long start, long needed, const FaultSetting& fault);
  // One track into the session being built, with its progress lines.
  void writeTrack(Source& s, int trackNo, int shown, Burn& burn);
  // The track's bytes; the count read.
  uint64_t copyTrackData(const Source& s, int shown, AtomicFile* audio, Burn& burn);
  [[noreturn]] void trackDataFailed(long block, const Sense& sense, uint64_t done);
  // Fixation: the new disc state committed, the corrupt fault applied.
  void fixate(Burn& burn);

  // Finds and locks the drive of dev=; fails as cdrecord does.
  void openDrive();
  // Makes the medium usable: autoloader or tray closing, not-ready fault
  // and missing disc reported the way cdrecord reports them.
  void requireMedium();
  // The drive's identification and driver lines (-v adds the transport).
  void printHeader(bool withDriver);
  void printInquiry();
  // "Current: 0x0009 (CD-R)" and the profile list, as wodim -v prints them.
  void printProfiles();
  void printAtip();
  bool dvdMedium() const;
  // The speed the drive really uses for the inserted medium.
  int effectiveSpeed() const;

  CdrecordOptions opts_;
  Lab lab_;
  Pace pace_;
  std::unique_ptr<Drive> drive_;
  ScsiTarget where_;
};

}  // namespace sim
