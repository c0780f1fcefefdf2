// One recording or reading drive as writer discovery found it. The list of
// them (at most 20, indexed from 0) lives in the configuration; the writer
// queues, the status pages and every tool run refer to drives by index.
#pragma once

#include <array>

#include "core/String.h"

// The media a drive's speed items are kept for, in this order.
enum Medium { kCD, kCDR, kCDRW, kDVD, kDVDR, kDVDRW, kDVDPlusR, kDVDPlusRW, kMediumCount };

inline constexpr std::array<const char*, kMediumCount> kMediumNames = {"CD",    "CD-R",   "CD-RW", "DVD",
                                                                       "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

// Index of a medium name (exact spelling), or -1.
int mediumIndex(const char* name);

struct Writer {
  String device;        // "dev=" address for cdrecord, e.g. "0,1,0" or "ATAPI:0,1,0"
  String key;           // configuration key prefix, e.g. "device.ARDSIMDVD-RW-1"
  String rawDevice;     // the drive's device file, e.g. "/dev/sr1"
  String imageFile;     // spoolDir + "/cdimage" + index + ".iso"
  String displayName;   // vendor and model
  String capabilities;  // e.g. "CD-R, CD-RW, DVD-R, "
  String address;       // where the bus scan found it, "4,0,0" (empty when unknown)
  // Every kind the drive reports writing, MediumKinds.h names joined by
  // ", " ("CD-R, CD-RW, DVD-R, DVD+R DL"); empty when unknown.
  String media;
  String reads;                           // "CD", "CD, DVD", "CD, DVD, BD"
  std::array<int, kMediumCount> speed{};  // speed[kCD] reads, the others write; 0: not at all

  bool writesAnything() const;
};

// The writer list keeps at most twenty drives (discovery drops the rest);
// the writer table has a record for each.
inline constexpr int kMaxWriters = 20;
