// The lab's cdrecord (installed as cdrecord-dummy): one run against one
// lab drive, answering with the lines and exit statuses of wodim 1.1.11.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CdrecordOptions.h"
#include "Drive.h"
#include "Lab.h"
#include "Pace.h"
#include "Scsi.h"

namespace sim {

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
  int blank();
  int write();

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
