/*
 * Keeps a simulated drive as files in its own directory: medium.conf holds the tray and disc
 * state, fault.conf the injected fault, and ejected/ the discs taken out, while a device file
 * carries the bytes of the current disc. reload reads medium.conf into the fields, the tray and
 * disc methods change them, and save writes them back whole. The lock has to be taken before any
 * change, through openDevice, tryLock or lockWaiting, because taking it rereads the state and
 * drops unsaved changes. settle then decides what a tray left open will hold before the medium is
 * used.
 */
#include "Drive.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "AtomicFile.h"
#include "KeyValue.h"

namespace sim {

namespace {

struct FaultEntry {
  Fault fault;
  const char* name;
};

// None has no entry: faultName falls through to "none" for it, and parseFault("none") gives
// nullopt, which fault() turns back into Fault::None. The order here is the order faultNames
// prints.
const FaultEntry kFaults[] = {
    {Fault::WriteError, "write-error"},
    {Fault::NotReady, "not-ready"},
    {Fault::Hang, "hang"},
    {Fault::Die, "die"},
    {Fault::NoFit, "no-fit"},
    {Fault::LowSpeed, "low-speed"},
    {Fault::Corrupt, "corrupt"},
    {Fault::HangFixate, "hang-fixate"},
    {Fault::HangVerify, "hang-verify"},
    {Fault::HangImage, "hang-image"},
    {Fault::HangBlank, "hang-blank"},
    {Fault::HangCopy, "hang-copy"},
};

// Discs kept in ejected/ per drive; older ones are removed.
constexpr size_t kArchiveLimit = 20;

}  // namespace

const char* faultName(Fault f) {
  for (const FaultEntry& e : kFaults)
    if (e.fault == f) return e.name;
  return "none";
}

std::optional<Fault> parseFault(const std::string& name) {
  for (const FaultEntry& e : kFaults)
    if (name == e.name) return e.fault;
  return std::nullopt;
}

std::string faultNames() {
  std::string names;
  for (const FaultEntry& e : kFaults) {
    if (!names.empty()) names += ", ";
    names += e.name;
  }
  return names;
}

namespace {

// The disc described by a medium.conf (or an archived one); nullopt for none.
std::optional<Disc> discFrom(const KeyValue& kv) {
  auto kind = parseMediumKind(kv.get("medium", "none"));
  if (!kind) return std::nullopt;
  Disc d;
  d.kind = *kind;
  d.closed = kv.get("closed", "0") == "1";
  d.formatted = kv.get("formatted", "0") == "1";
  d.serial = kv.getLong("serial", 0);
  for (const std::string& line : kv.all("track")) {
    std::istringstream in(line);
    Track t;
    std::string mode;
    // A line must give session, mode, start and length, as in "1 data 0 300"; one that does not
    // parse is dropped without an error. Any mode other than "audio" counts as data.
    if (in >> t.session >> mode >> t.start >> t.length) {
      t.audio = mode == "audio";
      d.tracks.push_back(t);
    }
  }
  return d;
}

// What a program may change on a disc; a change ends the operator's claim.
std::string shapeOf(const std::optional<Disc>& d) {
  if (!d) return "";
  // Serial 42, closed, unformatted, with one track of 300 blocks from 0 gives "42 1 0 0+300". A
  // new track, a longer one, closing or formatting therefore all change the string.
  std::string shape = format("%ld %d %d", d->serial, d->closed, d->formatted);
  for (const Track& t : d->tracks) shape += format(" %ld+%ld", t.start, t.length);
  return shape;
}

}  // namespace

long newDiscSerial() {
  using namespace std::chrono;
  // The remainder keeps the serial within the 12 digits that "%012ld" pads to in archive and audio
  // file names: 1234567890123456 microseconds become 567890123456.
  return static_cast<long>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() %
                           1000000000000L);
}

// Loads the state without the lock, so it may be outdated until tryLock succeeds. Only a reference
// to lab is kept, so the Lab must outlive the Drive.
Drive::Drive(const Lab& lab, int number) : lab_(lab), number_(number), config_(lab.config(number)) { reload(); }

bool Drive::tryLock() {
  // The descriptor stays open after a refused attempt and is reused by the next one. The lock
  // itself lasts as long as this descriptor is open.
  if (!lock_) {
    lock_ = openFd(dir() + "/lock", O_RDWR | O_CREAT);
    if (!lock_) throw SysError("cannot open " + dir() + "/lock", errno);
  }
  if (retry([&] { return ::flock(lock_.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return false;
    throw SysError("cannot lock " + dir() + "/lock", errno);
  }
  // Whatever a killed writer left behind belongs to nobody now.
  removeStaleTemporaries(devFile());
  // Another program may have changed the disc between the constructor's read and the lock.
  // pruneAudio needs the fresh track list, or it would delete audio files that now belong to the
  // disc.
  reload();
  pruneAudio();
  return true;
}

bool Drive::lockWaiting(double seconds) {
  // Tries before it looks at the limit, so 0 seconds still means one attempt, and 0.1 means three,
  // at 0, 0.05 and 0.1. Only the sleeps are counted as waiting.
  for (double waited = 0;; waited += 0.05) {
    if (tryLock()) return true;
    if (waited >= seconds) return false;
    sleepSeconds(0.05);
  }
}

void Drive::reload() {
  KeyValue kv = KeyValue::load(dir() + "/medium.conf");
  trayOpen_ = kv.get("tray", "closed") == "open";
  lastKind_ = parseMediumKind(kv.get("last", ""));
  disc_ = discFrom(kv);
  placed_ = disc_ && kv.get("placed", "0") == "1";
  // The baseline that save compares with to notice that the disc was changed.
  placedShape_ = shapeOf(disc_);
}

void Drive::save() {
  // Compared before writing, so the claim is lost in the same save that records the change.
  // Without a "placed" key, later reloads see no claim either.
  if (shapeOf(disc_) != placedShape_) placed_ = false;
  KeyValue kv;
  kv.set("tray", trayOpen_ ? "open" : "closed");
  kv.set("medium", disc_ ? disc_->type().name : "none");
  if (lastKind_) kv.set("last", mediumType(*lastKind_).name);
  if (disc_) {
    kv.set("closed", disc_->closed ? "1" : "0");
    kv.set("formatted", disc_->formatted ? "1" : "0");
    kv.set("serial", std::to_string(disc_->serial));
    if (placed_) kv.set("placed", "1");
    for (const Track& t : disc_->tracks)
      kv.add("track", format("%d %s %ld %ld", t.session, t.audio ? "audio" : "data", t.start, t.length));
  }
  kv.save(dir() + "/medium.conf");
}

// Read from the file at each call, so a fault set while a program runs takes effect. An unknown
// name counts as no fault.
FaultSetting Drive::fault() const {
  KeyValue kv = KeyValue::load(dir() + "/fault.conf");
  FaultSetting f;
  f.fault = parseFault(kv.get("fault", "none")).value_or(Fault::None);
  f.once = kv.get("once", "0") == "1";
  return f;
}

void Drive::faultFired() {
  if (fault().once) setFault(FaultSetting{});
}

void Drive::strikeHangOrDie(Fault fault) {
  if (fault != Fault::Hang && fault != Fault::Die) return;
  // Has to come before the strike: SIGKILL cannot be caught and the sleep does not end, so a
  // "once" fault would otherwise stay set for the next run.
  faultFired();
  if (fault == Fault::Die) ::kill(::getpid(), SIGKILL);
  sleepForever();
}

void Drive::strikeHangIn(Fault phase) {
  if (fault().fault != phase) return;
  faultFired();
  sleepForever();
}

void Drive::setFault(const FaultSetting& f) const {
  KeyValue kv;
  kv.set("fault", faultName(f.fault));
  kv.set("once", f.once ? "1" : "0");
  kv.save(dir() + "/fault.conf");
}

// Leaves placed_ alone, which is how the operator's disc can still be recognised when settle finds
// the tray open.
void Drive::openTray() {
  trayOpen_ = true;
  save();
}

void Drive::closeTray() {
  // Whatever closed the tray over the operator's disc has met it.
  if (trayOpen_) placed_ = false;
  trayOpen_ = false;
  save();
}

void Drive::emptyDevFile() {
  AtomicFile empty(devFile(), false);
  empty.commit();
}

void Drive::archiveDisc() {
  // With no disc or a blank one there is nothing worth keeping, and no slot is made.
  if (!disc_ || disc_->blank()) return;
  std::string archive = dir() + "/ejected";
  makeDirs(archive);
  std::vector<std::string> old = listDirectory(archive);
  std::sort(old.begin(), old.end());
  // Makes room for the slot about to be added: with 20 entries one is removed, leaving 19 and then
  // 20 again.
  while (old.size() >= kArchiveLimit) {
    removeTree(archive + "/" + old.front());
    old.erase(old.begin());
  }
  std::string slot = archive + "/" + format("%012ld", disc_->serial);
  // link fails when its target exists, so a slot left under the same serial must go first.
  removeTree(slot);
  makeDirs(slot);
  // A hard link keeps the bytes while the device file is replaced.
  if (::link(devFile().c_str(), (slot + "/disc.img").c_str()) != 0)
    throw SysError("cannot archive " + devFile(), errno);
  for (size_t i = 0; i < disc_->tracks.size(); ++i) {
    if (!disc_->tracks[i].audio) continue;
    std::string from = audioFile(*disc_, i);
    ::rename(from.c_str(), (slot + "/" + baseName(from)).c_str());
  }
  KeyValue kv = KeyValue::load(dir() + "/medium.conf");
  // The tray position belongs to the drive and not to the disc. The rest comes from the saved
  // medium.conf, not from the fields in memory.
  kv.remove("tray");
  kv.save(slot + "/medium.conf");
}

void Drive::takeOut() {
  // Must run while disc_, the device file and medium.conf still describe the disc; the steps below
  // wipe all three.
  archiveDisc();
  if (disc_) lastKind_ = disc_->kind;
  disc_.reset();
  placed_ = false;
  trayOpen_ = true;
  emptyDevFile();
  save();
}

void Drive::putIn(MediumKind kind, const std::string& image, bool keepOpen, bool byOperator) {
  archiveDisc();
  Disc d;
  d.kind = kind;
  d.serial = newDiscSerial();
  AtomicFile content(devFile(), false);
  if (!image.empty()) {
    Fd in = openFd(image, O_RDONLY);
    if (!in) throw SysError("cannot open " + image, errno);
    int64_t size = fileSize(image);
    if (size <= 0) throw Failure("image " + image + " is empty");
    // Rounds up to whole blocks: kBlockSize + 1 bytes make 2 blocks, and the truncate below
    // extends the file to match.
    long blocks = static_cast<long>((size + kBlockSize - 1) / kBlockSize);
    if (d.type().recordable && blocks > d.capacity())
      throw Failure(format("image %s (%ld blocks) does not fit on a %s (%ld blocks)", image.c_str(), blocks,
                           d.type().name, d.capacity()));
    copyFileContent(in.get(), content.fd(), static_cast<uint64_t>(size));
    content.truncate(static_cast<uint64_t>(blocks) * kBlockSize);
    d.tracks.push_back(Track{1, false, 0, blocks});
    // keepOpen matters only for recordable kinds; a pressed disc is closed in any case.
    d.closed = !keepOpen || !d.type().recordable;
    d.formatted = kind == MediumKind::DVDPlusRW;
  }
  content.commit();
  disc_ = d;
  lastKind_ = kind;
  trayOpen_ = false;
  placed_ = byOperator;
  placedShape_ = shapeOf(disc_);
  save();
  pruneAudio();
}

std::vector<std::string> Drive::ejectedDiscs() const {
  std::string archive = dir() + "/ejected";
  std::vector<std::pair<int64_t, std::string>> found;
  for (const std::string& name : listDirectory(archive))
    if (pathExists(archive + "/" + name + "/medium.conf"))
      found.emplace_back(modificationTime(archive + "/" + name), name);
  // Sorts by modification time, with the name deciding between equal times.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.second);
  return names;
}

std::string Drive::putBack(const std::string& name) {
  std::string slot = dir() + "/ejected/" + name;
  std::optional<Disc> d = discFrom(KeyValue::load(slot + "/medium.conf"));
  if (!d || !pathExists(slot + "/disc.img")) throw Failure("no ejected disc " + name + " in " + dir() + "/ejected");
  // The current disc has to be saved first, since the rename below replaces the device file.
  archiveDisc();
  // The archive holds the bytes under their own inode: renaming them back
  // is atomic, and the audio files keep their names (they carry the serial).
  if (::rename((slot + "/disc.img").c_str(), devFile().c_str()) != 0)
    throw SysError("cannot put " + slot + "/disc.img back", errno);
  makeDirs(dir() + "/audio");
  for (size_t i = 0; i < d->tracks.size(); ++i) {
    if (!d->tracks[i].audio) continue;
    std::string to = audioFile(*d, i);
    ::rename((slot + "/" + baseName(to)).c_str(), to.c_str());
  }
  removeTree(slot);
  disc_ = d;
  lastKind_ = d->kind;
  trayOpen_ = false;
  placed_ = true;
  placedShape_ = shapeOf(disc_);
  save();
  pruneAudio();
  return d->state();
}

void Drive::settle(bool autoclose) {
  if (!trayOpen_) return;
  // The autoloader feeds writers with blanks; a reader takes the master
  // the operator brings, and a pressed disc has no blank of its kind.
  std::optional<MediumKind> kind = disc_ ? std::optional(disc_->kind) : lastKind_;
  // The kind comes from the disc on the tray, or from the last one when the tray is empty. If
  // neither is known, or the drive is no writer, no blank is fed.
  if (lab_.settings().autoload && config_.writer && kind && mediumType(*kind).recordable) {
    // A disc the operator has just brought (for another session, or to be
    // blanked) survives the tray opening that greets it once.
    if (placed_) {
      // Closing clears placed_, so the next time the tray is found open this disc is swapped for a
      // blank.
      closeTray();
      return;
    }
    putIn(*kind, "", false);
    return;
  }
  if (autoclose) closeTray();
}

std::string Drive::audioFile(const Disc& disc, size_t trackIndex) const {
  // Serial 42 and index 0 give "000000000042-01.cdda". Data tracks count too, so the numbers of
  // audio files may have gaps.
  return dir() + "/audio/" + format("%012ld-%02zu.cdda", disc.serial, trackIndex + 1);
}

void Drive::pruneAudio() {
  std::string audio = dir() + "/audio";
  std::vector<std::string> keep;
  if (disc_)
    for (size_t i = 0; i < disc_->tracks.size(); ++i)
      if (disc_->tracks[i].audio) keep.push_back(baseName(audioFile(*disc_, i)));
  // Without a disc the keep list is empty, and every file not starting with a dot is removed.
  for (const std::string& name : listDirectory(audio)) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    // Files still being written carry a temporary name and stay.
    if (name.empty() || name[0] == '.') continue;
    ::unlink((audio + "/" + name).c_str());
  }
}

OpenedDrive openDevice(const Lab& lab, const std::string& deviceArg) {
  OpenedDrive result;
  std::optional<int> n = lab.exists() ? lab.findDrive(deviceArg) : std::nullopt;
  if (!n) {
    // A path that exists but is no lab drive reports ENOTTY, as a device request on an ordinary
    // file would.
    result.error = pathExists(deviceArg) ? ENOTTY : ENOENT;
    return result;
  }
  auto drive = std::make_unique<Drive>(lab, *n);
  if (!drive->tryLock()) {
    result.error = EBUSY;
    return result;
  }
  // The lock travels with the Drive, so the caller holds it until result.drive is destroyed.
  result.drive = std::move(drive);
  return result;
}

}  // namespace sim
