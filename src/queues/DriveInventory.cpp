/*
 * Turns what an inspection or a finished write reported about a medium into a plain record in
 * bytes, and keeps the latest record of each drive. A record for a written medium is made by
 * adjusting a copy of the medium info and sending it through the same conversion as an inspection.
 * Unknown figures stay -1 throughout, so that they are not taken for zero. The table is shared
 * between threads under one lock and gives out copies.
 */
#include "queues/DriveInventory.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr long long kBlockBytes = 2048;

bool startsWithIgnoringCase(const std::string& text, const std::string& start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(start[i])))
      return false;
  return true;
}

}  // namespace

std::string userIdOfPreparer(const std::string& preparer) {
  // The preparer field is "Key: ID, what made it"; mkisofs may store it in
  // upper case.
  if (!startsWithIgnoringCase(preparer, "Key: ")) return "";
  // The search starts behind the five characters of "Key: ". In "Key: bob, tool" the comma is at
  // 8, so three characters from 5 on give "bob"; without a comma there is no ID.
  size_t comma = preparer.find(", ", 5);
  if (comma == std::string::npos) return "";
  return preparer.substr(5, comma - 5);
}

MediumRecord mediumRecordOf(const MediumInfo& medium, bool present, long long jobId) {
  MediumRecord r;
  r.present = present;
  r.seenAt = std::time(nullptr);
  r.jobId = jobId;
  // For an empty drive the remaining fields keep their defaults, which mean unknown.
  if (!present) return r;
  r.kind = medium.mediumType.str();
  r.erasable = medium.erasable;
  // The blank flag is the latest word (a disc just blanked); the disc
  // status says more of a written one.
  std::string status = medium.blank == 1 ? "blank" : medium.discStatus.str();
  if (status == "complete") status = "closed";
  if (status.empty() && medium.blank == 0) status = "written";
  r.status = status;
  if (medium.capacityBlocks > 0) r.capacityBytes = medium.capacityBlocks * kBlockBytes;
  // A blank disc has 0 used whatever the block count says; otherwise a negative count leaves the
  // used size unknown.
  long long used = r.status == "blank" ? 0 : medium.usedBlocks;
  if (used >= 0) r.usedBytes = used * kBlockBytes;
  // A closed disc takes no more data, so its used size can stand in for a capacity nobody
  // reported.
  if (r.status == "closed" && r.usedBytes >= 0 && r.capacityBytes < 0) r.capacityBytes = r.usedBytes;
  // Needs both figures. With 350000 blocks of capacity and 100000 used, 250000 blocks or 512000000
  // bytes are free; more used than capacity gives 0.
  if (r.capacityBytes >= 0 && r.usedBytes >= 0) {
    r.freeBytes = r.status == "closed" ? 0 : std::max(0LL, r.capacityBytes - r.usedBytes);
  }
  std::string id = userIdOfPreparer(medium.preparer.str());
  r.hasUserId = !id.empty();
  r.userId = id;
  return r;
}

MediumRecord writtenRecordOf(const MediumInfo& medium, bool closed, long long jobId) {
  MediumInfo after = medium;
  // The inspection may have seen a blank disc, and that flag would override the status set next.
  after.blank = 0;
  after.discStatus = closed ? "complete" : "appendable";
  // Only a consistent pair is used: 1000 blocks in total with 400 remaining make 600 used. A
  // capacity the inspection found is kept.
  if (medium.blocksTotal > 0 && medium.blocksRemaining >= 0 && medium.blocksRemaining <= medium.blocksTotal) {
    if (after.capacityBlocks <= 0) after.capacityBlocks = medium.blocksTotal;
    after.usedBlocks = medium.blocksTotal - medium.blocksRemaining;
  } else {
    after.usedBlocks = -1;
  }
  // The preparer the new session carries is not read back.
  after.preparer = String();
  return mediumRecordOf(after, true, jobId);
}

void DriveInventory::record(int index, const MediumRecord& medium) {
  if (index < 0 || index >= kMaxWriters) return;
  MutexLock lock(mutex_);
  records_[static_cast<size_t>(index)] = medium;
}

std::optional<MediumRecord> DriveInventory::at(int index) const {
  // Nothing also comes back for a drive not yet looked at; a drive seen empty has a record with
  // present false.
  if (index < 0 || index >= kMaxWriters) return std::nullopt;
  MutexLock lock(mutex_);
  return records_[static_cast<size_t>(index)];
}

void DriveInventory::clear() {
  MutexLock lock(mutex_);
  for (auto& r : records_) r.reset();
}

DriveInventory& inventory() {
  static DriveInventory instance;
  return instance;
}
