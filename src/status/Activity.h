// What the server is doing now, as plain values taken at one moment: each
// drive with its job, step, progress and last medium; the queue with what
// each waiting job waits for; the uploads held back while a writer burns.
// The status page, the web API and /metrics all render these.
//
// Drives are numbered for people from 1 (the writer index + 1), the same
// number everywhere. Users are left out (empty) when showUsers is off.
//
// Threads: any; the views copy from the writer table, the job registry
// and the inventory without waiting for any job.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "queues/DriveInventory.h"
#include "queues/JobRegistry.h"

struct DriveView {
  int number = 0;
  std::string name;
  std::string device;               // the device file's name ("sr0"), no path
  std::string capabilities;         // as the writer list has it ("CD-R, CD-RW, ")
  std::vector<std::string> writes;  // medium kinds it writes
  bool writer = false;              // writes at least one kind
  // "free", "reserved" (claimed, about to start), "waitingForMedium",
  // "blanking", "makingImage", "writing", "fixating", "verifying",
  // "reading", "ejecting", "inspecting".
  std::string state;
  int stateCode = 0;
  time_t stateSince = 0;
  long long jobId = 0;
  std::string user;    // the job's user
  std::string client;  // clientHost@peerName of the holder
  int percent = -1;    // -1: no progress figure
  long long writtenBytes = -1;
  long long totalBytes = -1;
  double speedBytesPerSecond = -1;
  double speedFactor = -1;  // x-speed of the medium's kind (CD 150 KiB/s, DVD 1385 kB/s)
  long long etaSeconds = -1;
  long long reservationLeftSeconds = -1;
  // While writing: its tool made no progress for the spool hold's
  // interval (WriterTable::kProgressingSeconds), so it holds no upload.
  std::optional<bool> stalled;
  std::optional<MediumRecord> medium;
};

struct QueueView {
  int rank = 0;         // 0: holds its writer (waits for a medium); else jobs before it
  long long jobId = 0;  // 0 for a session waiting for the spool
  std::string kind;     // "burn", "copy", "blank"; "session" for the spool
  std::string user;
  time_t since = 0;
  // "writer", "medium", "reservation" (the writers it waits for are all
  // reserved for other jobs' media), "spool".
  std::string waitsFor;
  std::string medium;  // the kind it needs (medium waits and writer waits)
  int drive = 0;       // the drive concerned; 0 any
};

struct HeldView {
  std::string user;
  int drive = 0;  // the drive whose burning holds it
  time_t since = 0;
};

std::vector<DriveView> driveViews();
std::vector<QueueView> queueViews();
std::vector<HeldView> heldViews();
// The state word of a state code (reserved with a deadline: waitingForMedium).
std::string stateWord(int code, bool withDeadline);
// The kinds of a list such as the writer list's "CD-R, CD-RW, ".
std::vector<std::string> mediaList(const std::string& list);
// True when the drive list holds a drive that writes nothing.
bool listsReader(const std::vector<DriveView>& drives);
