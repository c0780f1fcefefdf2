/*
 * Keeps the state of the lab in plain files and reads it afresh on each query, so separate
 * programs see each other's changes. Drives are numbered from 0 without gaps, and their drive.conf
 * files are the source from which the device links and the /proc/ide entries are derived. Creating
 * a lab and adding a drive both take a lock on the directory, write the drive's configuration and
 * then rebuild the IDE entries. Device arguments are resolved against the same files, and the
 * table of models supplies the configurations of new drives.
 */
#include "Lab.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "KeyValue.h"
#include "Sys.h"

namespace sim {

namespace {

const char* const kSpeedKeys[] = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

// Serialises changes to the set of drives.
class LabLock {
 public:
  // Waits until no other process holds the lock. The lock belongs to this open file, so it lasts
  // as long as the descriptor in fd_ stays open. The directory must exist beforehand, because
  // O_CREAT makes just the file.
  explicit LabLock(const std::string& dir) : fd_(openFd(dir + "/lab.lock", O_RDWR | O_CREAT)) {
    if (!fd_) throw SysError("cannot open " + dir + "/lab.lock", errno);
    if (retry([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0)
      throw SysError("cannot lock " + dir + "/lab.lock", errno);
  }

 private:
  Fd fd_;
};

// Tells three cases apart: "0,1,0" gives 1, "1,0,0" gives -1, and "0,1" gives nullopt because it
// is no address at all. Callers must check for -1 before using the result as a drive number.
std::optional<int> parseAddress(std::string_view text) {
  int parts[3];
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find(',', pos);
    std::string piece(text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos));
    auto n = parseLong(piece);
    if (!n || *n < 0 || *n > 255) return std::nullopt;
    parts[i] = static_cast<int>(*n);
    if (i < 2) {
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 1;
    } else if (end != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (parts[0] != 0 || parts[2] != 0) return -1;  // well formed, but no drive there
  return parts[1];
}

}  // namespace

std::optional<double> parseSpeed(const std::string& text) {
  if (text == "fast") return 0.0;
  if (text == "unlimited") return -1.0;
  if (text == "real") return 1.0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Written as !(v > 0) so that NaN is refused too; the upper bound also stops "inf". Zero and
  // negative numbers are refused because those values stand for "fast" and "unlimited".
  if (text.empty() || *end != '\0' || !(v > 0) || v > 1e6) return std::nullopt;
  return v;
}

std::string speedText(double speed) {
  if (speed < 0) return "unlimited";
  if (speed <= 0) return "fast";
  if (speed == 1.0) return "real";
  std::string s = format("%g", speed);
  return s;
}

// A speed entered for the kind wins. Otherwise double-layer kinds get half the single-layer speed,
// so a drive with DVD+R at 16 writes DVD+R DL at 8; the minimum of 1 keeps a writable kind from
// ending up with speed 0.
int DriveConfig::writeSpeed(MediumKind kind) const {
  auto it = writeSpeeds.find(mediumType(kind).name);
  if (it != writeSpeeds.end()) return it->second;
  // The kinds without a speed of their own are written as fast as their
  // single-layer relatives, where the drive has a profile for them.
  if (!writes(kind)) return 0;
  switch (kind) {
    case MediumKind::DVDPlusRDL: return std::max(1, writeSpeed(MediumKind::DVDPlusR) / 2);
    case MediumKind::DVDRDL: return std::max(1, writeSpeed(MediumKind::DVDR) / 2);
    default: return 2;
  }
}

// An entry in writeSpeeds decides alone, even against the profile list. Without one, a listed
// profile is enough. The medium table holds one profile per kind, so the second profiles of DVD-R
// DL (0x16), DVD-RW (0x13) and BD-R (0x42) are matched by hand.
bool DriveConfig::writes(MediumKind kind) const {
  if (!writer) return false;
  const MediumType& t = mediumType(kind);
  if (!t.recordable) return false;
  auto it = writeSpeeds.find(t.name);
  if (it != writeSpeeds.end()) return it->second > 0;
  for (int p : profiles)
    if (kindOfProfile(p) == kind || (kind == MediumKind::DVDRDL && p == 0x16) ||
        (kind == MediumKind::DVDRW && p == 0x13) || (kind == MediumKind::BDR && p == 0x42))
      return true;
  return false;
}

std::string DriveConfig::displayName() const { return vendor + " " + model + " " + revision; }

namespace {

const std::vector<int> kEveryDvdProfile = {0x12, 0x15, 0x16, 0x2B, 0x1B, 0x1A, 0x14,
                                           0x13, 0x11, 0x10, 0x0A, 0x09, 0x08, 0x02};

DriveConfig model(const char* vendor, const char* name, const char* revision, std::vector<int> profiles,
                  std::map<std::string, int> speeds, int readDvd = 16) {
  DriveConfig c;
  // A model without write speeds becomes a reader.
  c.writer = !speeds.empty();
  c.vendor = vendor;
  c.model = name;
  c.revision = revision;
  c.profiles = std::move(profiles);
  c.writeSpeeds = std::move(speeds);
  c.readSpeedDVD = readDvd;
  return c;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the pointers that
// findDriveModel returns into it stay valid.
const std::vector<DriveModel>& driveModels() {
  static const std::vector<DriveModel> models = {
      {model("Optiarc", "DVD RW AD-7560A", "DX09", kEveryDvdProfile,
             {{"CD-R", 48}, {"CD-RW", 24}, {"DVD-R", 16}, {"DVD-RW", 6}, {"DVD+R", 16}, {"DVD+RW", 8}}),
       "wodim/write-data-tao-33mb-optiarc-debian2021.txt"},
      {model("SONY", "DVD RW AW-G170S", "1.72",
             {0x2B, 0x1B, 0x1A, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x10, 0x0A, 0x09, 0x08, 0x02},
             {{"CD-R", 48}, {"CD-RW", 32}, {"DVD-R", 18}, {"DVD-RW", 6}, {"DVD+R", 18}, {"DVD+RW", 8}}),
       "wodim/checkdrive-awg170s-cdrw-ubuntu804.txt"},
      {model("HL-DT-ST", "DVD-RW GWA-4080N", "0C09", {0x11, 0x14, 0x13, 0x1A, 0x1B, 0x10, 0x09, 0x0A, 0x08},
             {{"CD-R", 24}, {"CD-RW", 16}, {"DVD-R", 8}, {"DVD-RW", 6}, {"DVD+R", 8}, {"DVD+RW", 8}}),
       "wodim/write-illegal-mode-gwa4080n-ubuntu910.txt"},
      {model("TSSTcorp", "CDDVDW SH-S223F", "SB03", kEveryDvdProfile,
             {{"CD-R", 48}, {"CD-RW", 32}, {"DVD-R", 22}, {"DVD-RW", 6}, {"DVD+R", 22}, {"DVD+RW", 8}}),
       "wodim/scanbus-cdrecord302-tsst-haiku.txt"},
      {model("hp", "DVD-RAM GH80N", "RF03", kEveryDvdProfile,
             {{"CD-R", 48}, {"CD-RW", 32}, {"DVD-R", 8}, {"DVD-RW", 6}, {"DVD+R", 8}, {"DVD+RW", 8}}),
       "wodim/prcap-hp-gh80n-github.txt"},
      {model("MATSHITA", "DVD-R   UJ-815", "D0C4", {0x13, 0x14, 0x11, 0x10, 0x0A, 0x09, 0x08, 0x02},
             {{"CD-R", 24}, {"CD-RW", 16}, {"DVD-R", 4}, {"DVD-RW", 2}}),
       "wodim/write-may-not-fit-dvd-image-uj815-ubuntu2006.txt"},
      {model("HL-DT-ST", "RW/DVD GCC-4240N", "0213", {0x10, 0x08, 0x09, 0x0A}, {{"CD-R", 24}, {"CD-RW", 16}}),
       "wodim/write-audio-sao-9tracks-gcc4240n-ubuntu2005.txt"},
      {model("MATSHITA", "CD-RW  CW-8124", "DACH", {0x10, 0x08, 0x09, 0x0A}, {{"CD-R", 24}, {"CD-RW", 16}}),
       "wodim/write-dummy-sao-fails-cw8124-lkml2008.txt"},
      {model("SONY", "CDRWDVD CRX880A", "KD09", {0x10, 0x08, 0x09, 0x0A}, {{"CD-R", 24}, {"CD-RW", 24}}),
       "wodim/scanbus-sony-crx880a-ubuntu804.txt"},
      {model("PHILIPS", "CDRW48A", "P1.3", {}, {{"CD-R", 48}, {"CD-RW", 12}}, 0),
       "wodim/scanbus-philips-cdrw48a-cdrecord20-lpi.txt"},
      {model("TOSHIBA", "DVD-ROM SD-R2102", "1A15", {0x10, 0x08}, {}),
       "cdrdao/copy-fail-cannot-set-block-size-sdr2102-ubuntu.txt"},
  };
  return models;
}

// Both sides are compared in upper case with every blank removed, so "dvd-r uj-815" finds "DVD-R
// UJ-815". The vendor may be put in front; the first match in table order wins.
const DriveModel* findDriveModel(const std::string& name) {
  auto squeeze = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  std::string wanted = squeeze(name);
  for (const DriveModel& m : driveModels())
    if (squeeze(m.config.model) == wanted || squeeze(m.config.vendor + m.config.model) == wanted) return &m;
  return nullptr;
}

// Relies on the default writer being the first entry of the table.
DriveConfig defaultWriter() { return driveModels()[0].config; }

// The lookup result is used without a check, so the table must keep a model of this name.
DriveConfig defaultReader() { return findDriveModel("DVD-ROM SD-R2102")->config; }

std::string Lab::configuredDir() {
  const char* env = std::getenv("ARDSIM_DIR");
  // An empty variable counts as unset. Trailing slashes are then cut, so "/tmp/lab/" becomes
  // "/tmp/lab", while "/" itself stays.
  std::string dir = env && *env ? env : kDefaultLabDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Lab::Lab(std::string dir) : dir_(std::move(dir)) {}

bool Lab::exists() const { return pathExists(dir_ + "/lab.conf") && isDirectory(dir_ + "/drives"); }

std::string Lab::driveDir(int n) const { return dir_ + "/drives/" + std::to_string(n); }

std::string Lab::devFile(int n) const { return devDir() + "/sr" + std::to_string(n); }

// Counts up to the first number without a drive.conf, so a gap would hide the drives after it. The
// result is also the number for the next new drive.
int Lab::driveCount() const {
  int n = 0;
  while (pathExists(driveDir(n) + "/drive.conf")) ++n;
  return n;
}

DriveConfig Lab::config(int n) const {
  KeyValue kv = KeyValue::load(driveDir(n) + "/drive.conf");
  DriveConfig c;
  c.writer = kv.get("kind", "writer") == "writer";
  c.vendor = kv.get("vendor", "ARDSIM");
  c.model = kv.get("model", c.writer ? "DVD-RW DVD+RW W1" : "DVD-ROM READER");
  c.revision = kv.get("revision", "1.00");
  std::string ide = kv.get("ide", "");
  // Anything but a single character makes it a SCSI drive.
  c.ide = ide.size() == 1 ? ide[0] : 0;
  for (const char* key : kSpeedKeys) {
    long v = kv.getLong(std::string("write.") + key, 0);
    if (v > 0) c.writeSpeeds[key] = static_cast<int>(v);
  }
  c.readSpeedCD = static_cast<int>(kv.getLong("read.CD", 48));
  c.readSpeedDVD = static_cast<int>(kv.getLong("read.DVD", 16));
  std::istringstream profiles(kv.get("profiles", ""));
  for (std::string p; profiles >> p;) {
    char* end = nullptr;
    long v = std::strtol(p.c_str(), &end, 16);
    // Entries are hexadecimal, with or without "0x"; those that do not parse or fall outside 1 to
    // 0xFFFF are dropped.
    if (*end == '\0' && v > 0 && v <= 0xFFFF) c.profiles.push_back(static_cast<int>(v));
  }
  // A drive made before profiles were kept lists those of its speeds.
  if (!kv.get("profiles")) {
    // The list is rebuilt from the highest profile to the lowest, with DVD-ROM and CD-ROM added
    // whatever the speeds are.
    for (MediumKind k : {MediumKind::DVDPlusR, MediumKind::DVDPlusRW, MediumKind::DVDRW, MediumKind::DVDR})
      if (c.writeSpeed(k) > 0) c.profiles.push_back(mediumType(k).profile);
    c.profiles.push_back(0x10);
    for (MediumKind k : {MediumKind::CDRW, MediumKind::CDR})
      if (c.writeSpeed(k) > 0) c.profiles.push_back(mediumType(k).profile);
    c.profiles.push_back(0x08);
  }
  return c;
}

void Lab::writeDriveConfig(int n, const DriveConfig& c) const {
  KeyValue kv;
  kv.set("kind", c.writer ? "writer" : "reader");
  kv.set("vendor", c.vendor);
  kv.set("model", c.model);
  kv.set("revision", c.revision);
  if (c.ide) kv.set("ide", std::string(1, c.ide));
  // Each of these keys gets a line, with 0 for a missing speed; config() skips the zeros, so such
  // a kind is absent again after loading. Speeds under other names are not stored.
  for (const char* key : kSpeedKeys) {
    auto it = c.writeSpeeds.find(key);
    kv.set(std::string("write.") + key, std::to_string(it == c.writeSpeeds.end() ? 0 : it->second));
  }
  kv.set("read.CD", std::to_string(c.readSpeedCD));
  kv.set("read.DVD", std::to_string(c.readSpeedDVD));
  std::string profiles;
  for (int p : c.profiles) profiles += format("%s0x%04X", profiles.empty() ? "" : " ", p);
  // Written even when the list is empty, because config() takes a missing line for an older drive
  // and would make up a list from the speeds.
  kv.set("profiles", profiles);
  makeDirs(driveDir(n));
  kv.save(driveDir(n) + "/drive.conf");
}

LabSettings Lab::settings() const {
  KeyValue kv = KeyValue::load(dir_ + "/lab.conf");
  LabSettings s;
  // A speed that does not parse falls back to 0, as fast as possible.
  s.speed = parseSpeed(kv.get("speed", "fast")).value_or(0);
  s.autoload = kv.get("autoload", "off") == "on";
  return s;
}

void Lab::saveSettings(const LabSettings& s) const {
  KeyValue kv;
  kv.set("speed", speedText(s.speed));
  kv.set("autoload", s.autoload ? "on" : "off");
  kv.save(dir_ + "/lab.conf");
}

// Tries the forms in a fixed order: address, number, path. An argument that fits an address or a
// number is settled there, so "0,9,0" in a lab of two drives gives nullopt and is not looked up as
// a file.
std::optional<int> Lab::findDrive(std::string_view deviceArg) const {
  int count = driveCount();
  std::string_view address = deviceArg;
  bool atapi = false;
  for (std::string_view prefix : {"ATAPI:", "ATA:", "OLDATAPI:"}) {
    if (address.substr(0, prefix.size()) == prefix) {
      address.remove_prefix(prefix.size());
      atapi = true;
    }
  }
  if (auto target = parseAddress(address)) {
    if (*target < 0 || *target >= count) return std::nullopt;
    // A transport prefix is valid just for drives that have an IDE letter.
    if (atapi && !config(*target).ide) return std::nullopt;
    return *target;
  }
  if (atapi) return std::nullopt;
  std::string path(deviceArg);
  if (auto n = parseLong(path)) {
    if (*n >= 0 && *n < count) return static_cast<int>(*n);
    return std::nullopt;
  }
  // A bare name such as "sr1" is not accepted; a device needs a path.
  if (path.find('/') == std::string::npos) return std::nullopt;
  // Resolving links on both sides lets dev/hdc match the srN file it points to.
  std::string real = realPath(path);
  // The system's names (/dev/sr1, /dev/hdc) stand for the lab's device files.
  std::string candidateReal;
  if (dirName(path) == "/dev") {
    std::string candidate = devDir() + "/" + baseName(path);
    if (pathExists(candidate)) candidateReal = realPath(candidate);
  }
  for (int n = 0; n < count; ++n) {
    std::string dev = realPath(devFile(n));
    // An unresolved device file must be skipped, since its empty path would equal an empty
    // candidateReal.
    if (dev.empty()) continue;
    if (dev == real || dev == candidateReal) return n;
  }
  return std::nullopt;
}

std::vector<int> Lab::ideDrives() const {
  std::vector<int> drives;
  int count = driveCount();
  for (int n = 0; n < count; ++n)
    if (config(n).ide) drives.push_back(n);
  return drives;
}

// Rebuilds the entries of all IDE drives from their saved configurations, so a new drive's
// drive.conf has to be written before this runs.
void Lab::writeIdeEntries() const {
  std::vector<int> ide = ideDrives();
  if (ide.empty()) return;
  // hda is the system disk, as on a typical IDE machine.
  std::string proc = dir_ + "/proc/ide";
  makeDirs(proc + "/hda");
  writeFileAtomic(proc + "/hda/media", "disk\n");
  writeFileAtomic(proc + "/hda/driver", "ide-disk version 1.18\n");
  writeFileAtomic(proc + "/hda/model", "ARDSIM SYSTEM DISK\n");
  for (int n : ide) {
    DriveConfig c = config(n);
    std::string hd = std::string("hd") + c.ide;
    makeDirs(proc + "/" + hd);
    writeFileAtomic(proc + "/" + hd + "/media", "cdrom\n");
    writeFileAtomic(proc + "/" + hd + "/driver", "ide-cdrom version 4.61\n");
    writeFileAtomic(proc + "/" + hd + "/model", c.vendor + " " + c.model + "\n");
    // An older link is removed first, as symlink fails on an existing name. The target is relative
    // ("sr1"), so it resolves within dev wherever the lab directory lies.
    std::string link = devDir() + "/" + hd;
    ::unlink(link.c_str());
    if (::symlink(("sr" + std::to_string(n)).c_str(), link.c_str()) != 0)
      throw SysError("cannot create " + link, errno);
  }
}

// The directory has to exist before the lock file can be opened in it. The lock is then held while
// the old entries are removed and the new ones written, and lab.lock is not among those removed.
void Lab::create(int writers, int readers, bool ide) const {
  makeDirs(dir_);
  LabLock lock(dir_);
  // Only the lab's own entries are replaced; other files stay.
  for (const char* sub : {"drives", "dev", "proc"}) removeTree(dir_ + "/" + sub);
  makeDirs(dir_ + "/drives");
  makeDirs(devDir());
  saveSettings(LabSettings{});
  int n = 0;
  char letter = 'c';
  // Numbers and IDE letters advance together: two writers and one reader become drives 0, 1 and 2
  // with hdc, hdd and hde. Writers come first.
  auto make = [&](DriveConfig c) {
    if (ide) c.ide = letter++;
    writeDriveConfig(n, c);
    writeFileAtomic(devFile(n), "");
    ++n;
  };
  for (int i = 0; i < writers; ++i) make(defaultWriter());
  for (int i = 0; i < readers; ++i) make(defaultReader());
  writeIdeEntries();
  // The lab's /proc stands in for drive entries only; the network tables
  // (who owns a connection's peer) are the reading process's own.
  makeDirs(dir_ + "/proc");
  std::string net = dir_ + "/proc/net";
  // The old proc tree was removed above, so the name is free for the link.
  if (::symlink("/proc/self/net", net.c_str()) != 0) throw SysError("cannot create " + net, errno);
}

int Lab::addDrive(const DriveConfig& config) const {
  // Taken before counting, so that two programs adding drives at once cannot pick the same number.
  LabLock lock(dir_);
  int n = driveCount();
  DriveConfig c = config;
  // The letter passed in merely marks the drive as IDE; it is replaced by the one after the
  // highest in use. With hdc and hdd present the new drive gets hde, and gaps are not refilled.
  if (c.ide) {
    char letter = 'c';
    for (int d : ideDrives()) letter = std::max<char>(letter, static_cast<char>(this->config(d).ide + 1));
    if (letter > 'z') throw Failure("no IDE letter left for another drive");
    c.ide = letter;
  }
  writeDriveConfig(n, c);
  writeFileAtomic(devFile(n), "");
  writeIdeEntries();
  return n;
}

// Also true for a well-formed address where no drive can be, such as "1,0,0", but false for
// "ATAPI:0,1,0".
bool isPseudoScsiAddress(std::string_view deviceArg) { return parseAddress(deviceArg).has_value(); }

std::string noLabMessage(const Lab& lab) {
  return "no drive lab in " + lab.dir() + " (run \"ardsim init\", or set ARDSIM_DIR)";
}

}  // namespace sim
