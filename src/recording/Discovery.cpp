#include "recording/Discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Writer.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/Process.h"
#include "core/StringTokenizer.h"
#include "recording/DriveReport.h"
#include "recording/MediumKinds.h"

namespace {

// The media shown in the capabilities text, in this order.
const Medium kWrittenMedia[] = {kCDR, kCDRW, kDVDR, kDVDRW, kDVDPlusR, kDVDPlusRW};

bool writes(const Writer& w) {
  for (Medium m : kWrittenMedia)
    if (w.speed[m] != 0) return true;
  return false;
}

// The speed item a drive that writes the medium gets when it has none.
int defaultSpeed(Medium m) { return m == kCDR ? 8 : m == kCDRW ? 4 : 2; }

// The devices of the "cdrom" drives under the ide-cd driver, as
// ARDrootGate lists them (such a drive has no SCSI address of its own);
// each adds "hdX=ide-scsi" to kernelHint when one is given.
std::vector<std::string> listIdeDrives(Config& config, String* kernelHint) {
  std::vector<std::string> drives;
  Process gate(config.getActiveValue(key::rootGatePath));
  gate.addArg("-listIDEDevices");
  gate.start();
  while (const char* line = gate.readLine()) {
    theLog.write(5, String::tmp + line);
    StringTokenizer words(line, " \t");
    std::string word[3];
    for (auto& w : word)
      if (words.hasMoreTokens()) w = words.nextToken();
    if (word[1] != "cdrom" || word[2].compare(0, 6, "ide-cd") != 0) continue;
    drives.push_back(word[0]);
    if (kernelHint) {
      std::string name = word[0];
      while (name.size() > 1 && name.back() == '/') name.pop_back();
      size_t slash = name.rfind('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
      if (!kernelHint->isEmpty()) kernelHint->append(" ");
      kernelHint->append(name + "=ide-scsi");
    }
    theLog.write(3, String::tmp + word[1] + ": " + word[0]);
  }
  gate.getResult();
  return drives;
}

// The device file of the ordinal-th drive of a scan (0 for the first).
std::string deviceFile(int ordinal, const std::string& prefix) {
  if (prefix == "ATAPI") {
    int count = 0;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      std::string media = platform::path(std::string("/proc/ide/hd") + letter + "/media");
      auto text = readWholeFile(media);
      if (!text) continue;
      if (text->size() > 1023) text->resize(1023);
      if (text->compare(0, 5, "cdrom") != 0) continue;
      if (++count == ordinal + 1) return platform::path(std::string("/dev/hd") + letter);
    }
    return "";
  }
  for (const char* base : {"/dev/scd", "/dev/sr"}) {
    std::string path = withoutTrailingSlash(platform::path(base + std::to_string(ordinal)));
    if (pathExists(path)) return path;
  }
  return "";
}

std::string trimmedName(const std::string& s) {
  size_t end = s.find_last_not_of(" \t");
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start, end - start + 1);
}

// Vendor, model and revision, each trimmed, joined by blanks.
std::string joinedName(std::initializer_list<std::string> parts) {
  std::string name;
  for (const std::string& p : parts) {
    std::string t = trimmedName(p);
    if (t.empty()) continue;
    if (!name.empty()) name += ' ';
    name += t;
  }
  return name;
}

// The drives' device files as "cdrecord --devices" lists them (wodim
// finds them without the pseudo-SCSI addresses of the scan). An older
// cdrecord without the option lists none.
std::vector<DeviceEntry> listDevices(Config& config) {
  std::vector<DeviceEntry> devices;
  Process cdrecord(config.getProgramPath("cdrecord"));
  cdrecord.addArg("--devices");
  cdrecord.start();
  while (const char* line = cdrecord.readLine())
    if (auto entry = parseDevicesLine(line)) devices.push_back(*entry);
  cdrecord.getResult();
  return devices;
}

// A drive of the scan as discovery knows it before asking it anything.
struct Found {
  Writer writer;
  ScanEntry scan;
  bool atapi = false;
};

class Scan {
 public:
  Scan(Config& config, std::vector<Found>& found, const std::vector<DeviceEntry>& devices)
      : config_(config), found_(found), devices_(devices) {}

  // Runs cdrecord [dev=<prefix>] -scanbus and takes its drives; returns
  // the exit result.
  int run(const std::string& prefix) {
    Process cdrecord(config_.getProgramPath("cdrecord"));
    if (!prefix.empty()) cdrecord.addArg("dev=%s", prefix.c_str());
    cdrecord.addArg("-scanbus");
    cdrecord.start();
    int ordinal = 0;
    while (const char* line = cdrecord.readLine()) {
      if (take(line, prefix, ordinal)) ++ordinal;
    }
    return cdrecord.getResult();
  }

 private:
  bool take(const char* line, const std::string& prefix, int ordinal) {
    std::optional<ScanEntry> entry = parseScanLine(line);
    if (!entry) return false;
    theLog.write(3, String::tmp + line);
    if (found_.size() >= static_cast<size_t>(kMaxWriters)) return false;

    std::string model = "device.";
    for (char c : entry->scanName)
      if (static_cast<unsigned char>(c) > ' ' && c != '=') model += c;
    std::string key;
    for (int n = 1;; ++n) {
      std::string candidate = model + "-" + std::to_string(n);
      auto earlier = std::find_if(found_.begin(), found_.end(),
                                  [&](const Found& f) { return f.writer.key.str() == candidate; });
      if (earlier == found_.end()) {
        key = candidate;
        break;
      }
      // A drive that answers both scans is already known from the first.
      if (prefix == "ATAPI" && !earlier->atapi) return false;
    }

    Found f;
    f.scan = *entry;
    f.atapi = prefix == "ATAPI";
    Writer& w = f.writer;
    w.address = String(entry->address());
    w.key = key;
    // The drive's full name, until its inquiry tells it.
    w.displayName = String(joinedName({entry->vendor, entry->model, entry->revision}));
    w.rawDevice = f.atapi ? deviceFile(ordinal, prefix) : listedDevice(*entry);
    if (w.rawDevice.isEmpty() && !f.atapi) w.rawDevice = deviceFile(ordinal, prefix);
    // Today's wodim wants the device file: a bus,target,lun address costs
    // a warning and five seconds on every call.
    w.device = f.atapi                 ? String(prefix + ":" + entry->address())
               : w.rawDevice.isEmpty() ? String(entry->address())
                                       : w.rawDevice;
    found_.push_back(std::move(f));
    return true;
  }

  // The device file "--devices" lists for the drive: the one with its
  // vendor and model, the k-th for the k-th drive of the same model.
  String listedDevice(const ScanEntry& entry) {
    std::string vendor = trimmedName(entry.vendor);
    std::string model = trimmedName(entry.model);
    int same = static_cast<int>(std::count_if(found_.begin(), found_.end(), [&](const Found& f) {
      return !f.atapi && trimmedName(f.scan.vendor) == vendor && trimmedName(f.scan.model) == model;
    }));
    for (const DeviceEntry& d : devices_) {
      if (d.vendor != vendor || d.model != model) continue;
      if (same-- > 0) continue;
      std::string path = d.path.compare(0, 5, "/dev/") == 0 ? platform::path(d.path) : d.path;
      return pathExists(path) ? String(path) : String();
    }
    return String();
  }

  Config& config_;
  std::vector<Found>& found_;
  const std::vector<DeviceEntry>& devices_;
};

// Runs cdrecord dev=<device> with the arguments and hands each line to parse.
template <typename Parse>
int query(Config& config, const Writer& w, std::initializer_list<const char*> args, Parse&& parse) {
  Process cdrecord(config.getProgramPath("cdrecord"));
  cdrecord.addArg("dev=%s", w.device.cString());
  for (const char* a : args) cdrecord.addArg("%s", a);
  cdrecord.start();
  while (const char* line = cdrecord.readLine()) parse(line);
  return cdrecord.getResult();
}

// "Vendor Model Revision" as the drive answers an inquiry; empty when the
// answer has none of them.
String identify(Config& config, const Writer& w) {
  InquiryParser inquiry;
  if (query(config, w, {"-inq"}, [&](const char* line) { inquiry.parse(line); }) != 0)
    throw Exception(String::tmp + "Error running cdrecord dev=" + w.device + " -inq");
  return String(inquiry.name());
}

// What the drive says it writes and reads: page 2A ("-prcap") and the
// profile list ("-v -checkdrive").
CapabilityParser capabilities(Config& config, const Writer& w) {
  CapabilityParser report;
  auto parse = [&](const char* line) { report.parse(line); };
  query(config, w, {"-prcap"}, parse);
  query(config, w, {"-v", "-checkdrive"}, parse);
  return report;
}

// Speed items and the writer record's speeds and texts for what the drive
// writes; items that exist keep their values.
void settleSpeeds(Config& config, Writer& w, const CapabilityParser& report) {
  std::set<std::string> media = writtenMedia(report, w.displayName.str());
  bool dvd = config.getActiveBoolean(key::DVDSupport);
  std::string key = w.key.str();
  for (Medium m : kWrittenMedia) {
    bool dvdKind = m != kCDR && m != kCDRW;
    if (media.count(kMediumNames[m]) && (dvd || !dvdKind))
      config.ensureIntegerItem((key + "." + kMediumNames[m]).c_str(), defaultSpeed(m));
  }
  config.ensureIntegerItem((key + ".CD").c_str(), 16);
  for (int m = 0; m < kMediumCount; ++m)
    w.speed[static_cast<size_t>(m)] = config.ensureIntegerItem((key + "." + kMediumNames[m]).c_str(), 0);
  w.capabilities = String();
  for (Medium m : kWrittenMedia)
    if (w.speed[m] > 0) w.capabilities.append(String::tmp + kMediumNames[m] + ", ");
  std::string list;
  for (const MediumKind* k : {kindNamed("CD-R"), kindNamed("CD-RW"), kindNamed("DVD-R"), kindNamed("DVD-RW"),
                              kindNamed("DVD+R"), kindNamed("DVD+RW"), kindNamed("DVD-R DL"), kindNamed("DVD+R DL"),
                              kindNamed("DVD+RW DL"), kindNamed("DVD-RAM"), kindNamed("BD-R"), kindNamed("BD-RE")})
    if (media.count(k->name)) list += std::string(list.empty() ? "" : ", ") + k->name;
  w.media = String(list);
  bool writesDvd = std::any_of(media.begin(), media.end(),
                               [](const std::string& m) { return m.compare(0, 3, "DVD") == 0; });
  w.reads = String(std::string("CD") + (report.readsDVD || writesDvd ? ", DVD" : "") + (report.readsBD ? ", BD" : ""));
  theLog.write(3, String::tmp + "writer " + w.displayName + " writes <" + list + ">" +
                      (report.profilesSeen || report.pageSeen ? "" : " (by its name)"));
}

}  // namespace

void discoverWriters(Config& config) {
  config.setWriters({});
  config.setCopyPossible(false);
  std::vector<Found> found;

  String kernelHint;
  size_t ideCount = listIdeDrives(config, &kernelHint).size();

  std::vector<DeviceEntry> devices = listDevices(config);
  Scan scan(config, found, devices);
  bool scanFailed = scan.run("") != 0;
  if (ideCount > 0) {
    scanFailed = false;
    size_t firstAtapi = found.size();
    scan.run("ATAPI");
    if (config.getActiveBoolean(key::ATAPIRawDeviceSupport)) {
      size_t next = firstAtapi;
      for (const std::string& ide : listIdeDrives(config, nullptr)) {
        if (next >= found.size()) break;
        found[next].writer.device = ide;
        found[next].writer.rawDevice = ide;
        theLog.write(3, String::tmp + "ATAPI" + ": " + ide);
        ++next;
      }
    }
  }

  if (scanFailed || found.empty()) {
    String message = scanFailed ? String("Error running \"cdrecord -scanbus\"") : String("Cannot autodetect a writer.");
    String hint = !kernelHint.isEmpty()
                      ? String::tmp + "Add \"" + kernelHint + "\" to your kernel boot parameters!"
                      : String(
                            "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
                            "mode</a>!");
    throw Exception(message, hint);
  }
  for (const Found& f : found)
    if (f.writer.rawDevice.isEmpty()) throw Exception(String::tmp + "Cannot find writer " + f.writer.device);

  std::vector<Writer> writers;
  for (Found& f : found) {
    Writer& w = f.writer;
    String name = identify(config, w);
    if (!name.isEmpty()) w.displayName = name;
    settleSpeeds(config, w, capabilities(config, w));
    writers.push_back(w);
  }
  // Counted once the reading speeds are settled: a speed created just now
  // (after every restart, unless the file names it) counts as well.
  config.setCopyPossible(std::any_of(writers.begin(), writers.end(), [](const Writer& w) { return w.speed[kCD] > 0; }));

  // Readers first (a copy source is found there), then the fastest writers.
  std::stable_sort(writers.begin(), writers.end(), [](const Writer& a, const Writer& b) {
    if (writes(a) != writes(b)) return !writes(a);
    return a.speed[kCDR] > b.speed[kCDR];
  });
  theLog.write(3, String::tmp + "writers = " + static_cast<int>(writers.size()));

  std::string spool = withoutTrailingSlash(config.getActiveValue(key::spoolDir).str());
  for (size_t i = 0; i < writers.size(); ++i) {
    Writer& w = writers[i];
    w.imageFile = String::tmp + spool + "/cdimage" + static_cast<int>(i) + ".iso";
    theLog.write(3, String::tmp + "writer = " + w.device + ", writerRawDevice = " + w.rawDevice +
                        (w.address.isEmpty() ? "" : String::tmp + ", address " + w.address));
  }
  config.setWriters(writers);
}
