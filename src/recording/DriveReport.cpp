/*
 * Turns single lines of cdrecord, wodim and cdrdao output into records and flags, and from those
 * works out which media a drive writes. The scan-line functions judge each line by itself and
 * answer nullopt when it does not fit. The inquiry and capability parsers instead gather state
 * from line to line, so a whole report has to go through them before their results mean anything.
 * The final choice of media weighs the profile list against page 2A and falls back on patterns in
 * the drive's name when neither is usable.
 */
#include "recording/DriveReport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "recording/MediumKinds.h"

namespace {

bool beginsWith(const char* line, const char* text) { return std::strncmp(line, text, std::strlen(text)) == 0; }

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// The quoted words of a line: 'a' 'b' 'c' gives a, b, c.
std::vector<std::string> quoted(const char* from) {
  std::vector<std::string> words;
  // The closing quote becomes p, so the next search starts behind it and the blanks between two
  // words are not taken for a word. A last word without its closing quote is dropped.
  for (const char* p = std::strchr(from, '\''); p; p = std::strchr(p + 1, '\'')) {
    const char* end = std::strchr(p + 1, '\'');
    if (!end) break;
    words.emplace_back(p + 1, static_cast<size_t>(end - p - 1));
    p = end;
  }
  return words;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return text.find(p) != std::string::npos; });
}

// The kinds page 2A names, as our names.
const char* pageKind(const std::string& word) {
  // Returns the literal, not a pointer into word: the caller passes a temporary string and goes on
  // using the result after it is gone.
  for (const char* k : {"CD-R", "CD-RW", "DVD-R", "DVD-RAM", "DVD-ROM"})
    if (word == k) return k;
  return nullptr;
}

}  // namespace

std::string ScanEntry::address() const {
  return std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(lun);
}

std::optional<ScanEntry> parseScanLine(const char* line) {
  if (!line || (!std::strstr(line, "CD-ROM") && !std::strstr(line, "WORM"))) return std::nullopt;
  ScanEntry e;
  if (std::sscanf(line, "%d,%d,%d", &e.bus, &e.target, &e.lun) != 3) return std::nullopt;
  const char* quote = std::strchr(line, '\'');
  if (!quote) return std::nullopt;
  // Vendor and model with what lies between their quotes: up to the third
  // quote after the first.
  int quotes = 0;
  // In 'Optiarc ' 'DVD RW' the first counted quote closes the vendor, the second opens the model
  // and the third ends the loop. The blank between the words is kept, which gives two blanks after
  // Optiarc.
  for (const char* p = quote + 1; *p; ++p) {
    if (*p == '\'') {
      if (++quotes == 3) break;
      continue;
    }
    e.scanName += *p;
  }
  std::vector<std::string> words = quoted(line);
  if (!words.empty()) e.vendor = words[0];
  if (words.size() > 1) e.model = words[1];
  if (words.size() > 2) e.revision = words[2];
  return e;
}

std::optional<DeviceEntry> parseDevicesLine(const char* line) {
  if (!line) return std::nullopt;
  const char* p = skipBlanks(line);
  if (*p < '0' || *p > '9') return std::nullopt;
  const char* dev = std::strstr(p, "dev='");
  if (!dev) return std::nullopt;
  const char* end = std::strchr(dev + 5, '\'');
  if (!end || end == dev + 5) return std::nullopt;
  DeviceEntry e;
  e.path.assign(dev + 5, end);
  const char* rest = skipBlanks(end + 1);
  // Searched behind the path's closing quote, so a colon inside the path does not count; quoted()
  // then starts here and does not see the path as a word.
  const char* colon = std::strchr(rest, ':');
  if (!colon) return std::nullopt;
  e.permissions = trimmed(std::string(rest, colon));
  std::vector<std::string> words = quoted(colon);
  if (words.size() < 2) return std::nullopt;
  e.vendor = trimmed(words[0]);
  e.model = trimmed(words[1]);
  return e;
}

std::optional<CdrdaoDrive> parseCdrdaoScanLine(const char* line) {
  if (!line) return std::nullopt;
  const char* p = skipBlanks(line);
  const char* end = p;
  while (*end && *end != ' ' && *end != '\t') ++end;
  std::string device(p, end);
  // The colon may cling to the device ("/dev/sr0:") or stand alone after a blank; the second form
  // is removed from rest below.
  if (!device.empty() && device.back() == ':') device.pop_back();
  bool address = device.find(',') != std::string::npos;
  // A first word that is neither a path nor an address with commas, such as "ATA:1,0,0", marks a
  // line that names no drive.
  if (device.empty() || (device[0] != '/' && !address)) return std::nullopt;
  std::string rest(skipBlanks(end));
  if (!rest.empty() && rest[0] == ':') rest.erase(0, 1);
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    size_t comma = rest.find(',', start);
    fields.push_back(trimmed(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A comma inside a vendor or model makes a fourth field, and the line is refused rather than
  // split wrongly. The revision may be empty.
  if (fields.size() != 3 || fields[0].empty() || fields[1].empty()) return std::nullopt;
  return CdrdaoDrive{device, fields[0], fields[1], fields[2]};
}

void InquiryParser::parse(const char* line) {
  if (!line) return;
  std::string* part = nullptr;
  if (beginsWith(line, "Vendor_info"))
    part = &vendor;
  else if (beginsWith(line, "Identification") || beginsWith(line, "Identifikation"))
    part = &model;
  else if (beginsWith(line, "Revision"))
    part = &revision;
  if (!part) return;
  std::vector<std::string> words = quoted(line);
  if (words.empty()) {
    // A quote that is never closed: the rest of the line.
    const char* open = std::strchr(line, '\'');
    // Without any quote the part keeps the value it had.
    if (!open) return;
    words.emplace_back(open + 1);
  }
  *part = trimmed(words[0]);
}

std::string InquiryParser::name() const {
  std::string text;
  for (const std::string* part : {&vendor, &model, &revision}) {
    if (part->empty()) continue;
    if (!text.empty()) text += ' ';
    text += *part;
  }
  return text;
}

void CapabilityParser::parse(const char* line) {
  if (!line) return;
  const char* p = skipBlanks(line);
  unsigned profile = 0;
  if (std::sscanf(p, "Current: 0x%x", &profile) == 1) {
    currentProfile = static_cast<int>(profile & 0xFFFFu);
    return;
  }
  if (std::sscanf(p, "Profile: 0x%x", &profile) == 1) {
    profilesSeen = true;
    profiles.insert(static_cast<int>(profile & 0xFFFFu));
    const MediumKind* kind = kindOfProfile(static_cast<int>(profile));
    // The number is already in profiles, so a profile without a known kind still counts when
    // profilesComplete() looks for the current one.
    if (!kind) return;
    std::string name = kind->name;
    if (name.compare(0, 3, "DVD") == 0) readsDVD = true;
    if (name.compare(0, 2, "BD") == 0) readsBD = true;
    if (kind->recordable) profileWrites.insert(name);
    return;
  }
  // The heading alone marks the page as seen, which is enough to keep writtenMedia() from judging
  // by the name.
  if (beginsWith(p, "Drive capabilities, per")) {
    pageSeen = true;
    return;
  }
  // "Does write CD-R media", "Does not write DVD-RAM media", "Does read DVD-ROM media".
  bool negative = beginsWith(p, "Does not ");
  // Tested before "Does ", which also begins every "Does not " line.
  if (negative) {
    p += 9;
  } else if (beginsWith(p, "Does ")) {
    p += 5;
  } else {
    return;
  }
  bool write = beginsWith(p, "write ");
  bool read = beginsWith(p, "read ");
  if (!write && !read) return;
  p += write ? 6 : 5;
  const char* space = std::strchr(p, ' ');
  // The rest must be exactly " media"; lines with anything more or less are skipped.
  if (!space || std::strcmp(space, " media") != 0) return;
  const char* kind = pageKind(std::string(p, space));
  if (!kind) return;
  pageSeen = true;
  // Only a positive DVD line counts here. A negative one does not clear readsDVD, which a listed
  // profile may have set.
  if (read) {
    if (!negative && std::strncmp(kind, "DVD", 3) == 0) readsDVD = true;
    return;
  }
  (negative ? pageNotWrites : pageWrites).insert(kind);
}

bool CapabilityParser::profilesComplete() const {
  // -1 (not printed) and 0 name no profile to look for, so any list will do. With "Current:
  // 0x001B" the list must contain 0x001B.
  return profilesSeen && (currentProfile <= 0 || profiles.count(currentProfile) > 0);
}

bool nameSaysCdWriter(const std::string& name) {
  // Has to come first: "CD-ROM" contains "CD-R" and "CDROM" contains "CDR", so plain readers would
  // match the patterns below.
  if (containsAny(name, {"CDROM", "CD-ROM"})) return false;
  return nameSaysDvdWriter(name) ||
         containsAny(name, {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer"});
}

bool nameSaysDvdWriter(const std::string& name) {
  // Matching is case-sensitive. The blank in "DVD-R " keeps "DVD-ROM" from matching.
  return containsAny(name, {"DVD-RW", "DVD+RW", "DVD+-RW", "DVD\xC2\xB1RW", "DVD RW", "DVDRW", "DVD_RW", "DVD-RAM",
                            "DVDRAM", "CDDVDW", "DVD Writer", "DVD-R ", "DVD+R", "DRW-", "DVR-"});
}

std::set<std::string> writtenMedia(const CapabilityParser& report, const std::string& driveName) {
  std::set<std::string> media;
  bool profiles = report.profilesComplete();
  if (!profiles && !report.pageSeen) {
    // A DVD writer's name passes this test too unless it contains "CDROM" or "CD-ROM", so "DVDRAM"
    // yields both CD kinds and the four DVD kinds.
    if (nameSaysCdWriter(driveName)) media.insert({"CD-R", "CD-RW"});
    if (nameSaysDvdWriter(driveName)) media.insert({"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"});
    return media;
  }
  // An incomplete list is left out entirely, even the kinds it did name; the page then decides
  // alone.
  if (profiles) media = report.profileWrites;
  if (report.pageSeen) {
    // Page 2A is the drive's word on what it writes, for the kinds it names.
    for (const char* kind : {"CD-R", "CD-RW", "DVD-R", "DVD-RAM"}) {
      // The page overrides the list: a DVD-RAM profile is taken out again by "Does not write
      // DVD-RAM media". Erasing comes second, so a denial wins if the page's lines say both. Kinds
      // outside this loop, such as DVD+R, stay as the list gave them.
      if (report.pageWrites.count(kind)) media.insert(kind);
      if (report.pageNotWrites.count(kind)) media.erase(kind);
    }
    // Without a profile list, a drive that writes DVD-R and calls itself
    // a DVD writer writes the other kinds of its generation too.
    if (!profiles && report.pageWrites.count("DVD-R") && nameSaysDvdWriter(driveName))
      media.insert({"DVD-RW", "DVD+R", "DVD+RW"});
  }
  return media;
}
