// Looking at the media in idle drives when somebody asks (ardburn drives
// --inspect, POST /api/v1/drives/inspect): each drive that nobody holds or
// waits for is taken for the moment of the look (jobs that come meanwhile
// wait in its queue), asked what it holds with the same tools and parsers
// a job's inspection uses (cdrecord -inq -V, -v -atip, -toc, -msinfo,
// dvd+rw-mediainfo, ARDverify -readISOHeader), and the findings go into
// the drive inventory. No tray is moved: an open tray is an empty drive.
//
// Threads: the calling (web) thread runs the tools; several callers are
// kept apart by the writer queues.
#pragma once

#include <string>
#include <vector>

#include "queues/DriveInventory.h"

struct InspectionOutcome {
  int drive = 0;        // as people number drives
  std::string outcome;  // "inspected", "empty", "busy", "failed"
  std::string message;  // why it failed; empty otherwise
};

// Every idle drive (onlyDrive 0) or the one drive numbered onlyDrive.
std::vector<InspectionOutcome> inspectIdleDrives(int onlyDrive);
// The look at the drive of writer index that the caller holds; throws
// Exception when a tool fails.
MediumRecord inspectDrive(int index);
