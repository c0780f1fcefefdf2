#include "recording/Discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/StringTokenizer.h"
#include "recording/Process.h"
#include "recording/Writer.h"

namespace {

// Substrings of a model name that mark a drive as a CD writer.
const char* const kWriterModels[] = {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer"};

// The media shown in the capabilities text, in this order.
const Medium kWrittenMedia[] = {kCDR, kCDRW, kDVDR, kDVDRW, kDVDPlusR, kDVDPlusRW};

bool writes(const Writer& w) {
  for (Medium m : kWrittenMedia)
    if (w.speed[m] != 0) return true;
  return false;
}

// The devices of the "cdrom" drives under the ide-cd driver, as
// ARDrootGate lists them (such a drive has no SCSI address of its own);
// each adds "hdX=ide-scsi" to kernelHint when one is given.
std::vector<std::string> listIdeDrives(Config& config, String* kernelHint) {
  std::vector<std::string> drives;
  Process gate(config.getActiveValue("rootGatePath"));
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

class Scan {
 public:
  Scan(Config& config, std::vector<Writer>& writers) : config_(config), writers_(writers) {}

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

  bool copyPossible = false;

 private:
  bool take(const char* line, const std::string& prefix, int ordinal) {
    if (!std::strstr(line, "CD-ROM") && !std::strstr(line, "WORM")) return false;
    theLog.write(3, String::tmp + line);
    int bus = 0;
    int target = 0;
    int lun = 0;
    if (std::sscanf(line, "%d,%d,%d", &bus, &target, &lun) != 3) return false;
    const char* quote = std::strchr(line, '\'');
    if (!quote) return false;
    if (writers_.size() >= static_cast<size_t>(kMaxWriters)) return false;

    std::string device = prefix.empty() ? "" : prefix + ":";
    device += std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(lun);
    std::string display;
    std::string model = "device.";
    int quotes = 0;
    for (const char* p = quote + 1; *p; ++p) {
      if (*p == '\'') {
        if (++quotes == 3) break;
        continue;
      }
      display += *p;
      if (static_cast<unsigned char>(*p) > ' ' && *p != '=') model += *p;
    }

    std::string key;
    for (int n = 1;; ++n) {
      std::string candidate = model + "-" + std::to_string(n);
      auto earlier = std::find_if(writers_.begin(), writers_.end(),
                                  [&](const Writer& w) { return w.key.str() == candidate; });
      if (earlier == writers_.end()) {
        key = candidate;
        break;
      }
      // A drive that answers both scans is already known from the first.
      if (prefix == "ATAPI" && !earlier->device.startsWith("ATAPI")) return false;
    }

    if (config_.findItem((key + ".CD").c_str()) >= 0) {
      try {
        if (config_.getActiveInt((key + ".CD").c_str()) > 0) copyPossible = true;
      } catch (const Exception&) {
        // A mistyped item fails below, where it is read.
      }
    }
    bool cdrom = display.find("CDROM") != std::string::npos || display.find("CD-ROM") != std::string::npos;
    bool writerModel = std::any_of(std::begin(kWriterModels), std::end(kWriterModels),
                                   [&](const char* m) { return display.find(m) != std::string::npos; });
    if (!cdrom && writerModel) {
      config_.ensureIntegerItem((key + ".CD-R").c_str(), 8);
      config_.ensureIntegerItem((key + ".CD-RW").c_str(), 4);
    }
    if (config_.getActiveBoolean("DVDSupport")) {
      if (display.find("DVD-RW") != std::string::npos) {
        config_.ensureIntegerItem((key + ".DVD-R").c_str(), 2);
        config_.ensureIntegerItem((key + ".DVD-RW").c_str(), 2);
      }
      if (display.find("DVD+") != std::string::npos) {
        config_.ensureIntegerItem((key + ".DVD+R").c_str(), 2);
        config_.ensureIntegerItem((key + ".DVD+RW").c_str(), 2);
      }
    }
    config_.ensureIntegerItem((key + ".CD").c_str(), 16);

    Writer w;
    w.device = device;
    w.key = key;
    w.displayName = display;
    w.rawDevice = deviceFile(ordinal, prefix);
    for (int m = 0; m < kMediumCount; ++m)
      w.speed[static_cast<size_t>(m)] = config_.ensureIntegerItem((key + "." + kMediumNames[m]).c_str(), 0);
    for (Medium m : kWrittenMedia)
      if (w.speed[m] > 0) w.capabilities.append(String::tmp + kMediumNames[m] + ", ");
    writers_.push_back(std::move(w));
    return true;
  }

  Config& config_;
  std::vector<Writer>& writers_;
};

// "Vendor Model Revision" as the drive answers an inquiry; empty when the
// answer has none of them.
String identify(Config& config, const Writer& w) {
  Process cdrecord(config.getProgramPath("cdrecord"));
  cdrecord.addArg("dev=%s", w.device.cString());
  cdrecord.addArg("-inq");
  cdrecord.start();
  std::string name;
  while (const char* line = cdrecord.readLine()) {
    if (std::strncmp(line, "Vendor_info", 11) != 0 && std::strncmp(line, "Identifikation", 14) != 0 &&
        std::strncmp(line, "Revision", 8) != 0)
      continue;
    const char* open = std::strchr(line, '\'');
    if (!open) continue;
    const char* close = std::strchr(open + 1, '\'');
    std::string part(open + 1, close ? static_cast<size_t>(close - open - 1) : std::strlen(open + 1));
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (part.empty()) continue;
    if (!name.empty()) name += ' ';
    name += part;
  }
  if (cdrecord.getResult() != 0)
    throw Exception(String::tmp + "Error running cdrecord dev=" + w.device + " -inq");
  return String(name);
}

}  // namespace

void discoverWriters(Config& config) {
  config.setWriters({});
  config.setCopyPossible(false);
  std::vector<Writer> writers;

  String kernelHint;
  size_t ideCount = listIdeDrives(config, &kernelHint).size();

  Scan scan(config, writers);
  bool scanFailed = scan.run("") != 0;
  if (ideCount > 0) {
    scanFailed = false;
    size_t firstAtapi = writers.size();
    scan.run("ATAPI");
    if (config.getActiveBoolean("ATAPIRawDeviceSupport")) {
      size_t next = firstAtapi;
      for (const std::string& ide : listIdeDrives(config, nullptr)) {
        if (next >= writers.size()) break;
        writers[next].device = ide;
        writers[next].rawDevice = ide;
        theLog.write(3, String::tmp + "ATAPI" + ": " + ide);
        ++next;
      }
    }
  }
  config.setCopyPossible(scan.copyPossible);

  // Readers first (a copy source is found there), then the fastest writers.
  std::stable_sort(writers.begin(), writers.end(), [](const Writer& a, const Writer& b) {
    if (writes(a) != writes(b)) return !writes(a);
    return a.speed[kCDR] > b.speed[kCDR];
  });
  theLog.write(3, String::tmp + "writers = " + static_cast<int>(writers.size()));

  if (scanFailed || writers.empty()) {
    String message = scanFailed ? String("Error running \"cdrecord -scanbus\"") : String("Cannot autodetect a writer.");
    String hint = !kernelHint.isEmpty()
                      ? String::tmp + "Add \"" + kernelHint + "\" to your kernel boot parameters!"
                      : String("Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
                               "mode</a>!");
    throw Exception(message, hint);
  }

  std::string spool = withoutTrailingSlash(config.getActiveValue("spoolDir").str());
  for (size_t i = 0; i < writers.size(); ++i) {
    Writer& w = writers[i];
    if (w.rawDevice.isEmpty()) throw Exception(String::tmp + "Cannot find writer " + w.device);
    w.imageFile = String::tmp + spool + "/cdimage" + static_cast<int>(i) + ".iso";
    theLog.write(3, String::tmp + "writer = " + w.device + ", writerRawDevice = " + w.rawDevice);
  }
  config.setWriters(writers);

  for (Writer& w : writers) {
    String name = identify(config, w);
    if (!name.isEmpty()) w.displayName = name;
  }
  config.setWriters(writers);
}
