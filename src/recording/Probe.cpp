/*
 * Checks the installed tools and then each configured drive, printing labelled lines and counting
 * what is wrong. run() drives it all: the tool check comes first, then discovery, whose failure
 * ends the report with status 1, then one block per writer in the configuration. The external
 * programs go through runTool, which feeds their output line by line to a parser and returns the
 * exit status. One Report is shared by the checks, and run() compares its problem count before and
 * after a drive's block to decide whether that drive is ready to write.
 */
#include "recording/Probe.h"

#include <algorithm>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Platform.h"
#include "core/Process.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/Discovery.h"
#include "recording/DriveReport.h"
#include "recording/MediumKinds.h"
#include "recording/MediumReport.h"

namespace probe {

namespace {

// The programs the daemon runs for drives, and the Debian packages that
// bring the real ones.
struct Tool {
  // Both the name getProgramPath is asked for and the label printed in the report.
  const char* name;
  const char* package;
  bool dvd;  // needed for DVDs only
};
const Tool kTools[] = {
    {"cdrecord", "wodim", false},
    {"mkisofs", "genisoimage", false},
    {"cdrdao", "cdrdao", false},
    {"growisofs", "growisofs", true},
    {"dvd+rw-format", "dvd+rw-tools", true},
    {"dvd+rw-mediainfo", "dvd+rw-tools", true},
};

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}
  void line(const std::string& text) { std::fprintf(out_, "%s\n", text.c_str()); }
  // The label column is 17 wide, so the longest tool name, dvd+rw-mediainfo with 16 characters,
  // still lines up.
  void item(const char* label, const std::string& text) { std::fprintf(out_, "  %-17s %s\n", label, text.c_str()); }
  void problem(const std::string& what, const std::string& fix) {
    // Only this method raises the count; text printed by line() or item() has no effect on the
    // exit status.
    ++problems;
    std::fprintf(out_, "  %-17s %s\n", "problem:", what.c_str());
    if (!fix.empty()) std::fprintf(out_, "  %-17s %s\n", "fix:", fix.c_str());
  }
  int problems = 0;

 private:
  // Borrowed from the caller of run() and not closed here.
  std::FILE* out_;
};

// Drops everything from a '<' through the next '>', so "<b>No</b> drive" becomes "No drive". The
// flag is cleared only after the append test, which keeps the closing '>' out as well. A '<' that
// is never closed swallows the rest of the text; entities stay as they are.
std::string withoutHtml(const std::string& text) {
  std::string plain;
  bool tag = false;
  for (char c : text) {
    if (c == '<') tag = true;
    if (!tag) plain += c;
    if (c == '>') tag = false;
  }
  return plain;
}

// Every line of the tool's output (standard error included) to parse.
template <typename Parse>
int runTool(const String& program, const std::vector<std::string>& args, Parse&& parse) {
  Process p(program);
  // Passed through "%s" so that a percent sign in an argument is not read as a format.
  for (const std::string& a : args) p.addArg("%s", a.c_str());
  try {
    p.start();
    while (const char* line = p.readLine(60)) parse(line);
  } catch (const Exception& e) {
    // An exception does not end the probe: its message reaches the parser as one more line, in
    // parentheses, and the exit status is still returned below.
    parse((std::string("(") + e.message.str() + ")").c_str());
  }
  return p.getResult();
}

// access() tests with the real user ID of the process running the probe, which need not be the
// service user.
bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void checkTools(Report& report, bool dvd) {
  Config& c = config();
  bool simulation = c.getActiveBoolean(key::simulation);
  report.line(std::string("tools") + (simulation ? " (simulation mode: the lab's programs)" : "") + ":");
  for (const Tool& t : kTools) {
    // With DVD support off, a missing DVD tool is not a problem.
    if (t.dvd && !dvd) continue;
    std::string path = c.getProgramPath(t.name).str();
    report.item(t.name, path);
    if (!isExecutable(path))
      report.problem(path + " cannot be run",
                     simulation ? "install ardentis, whose lab brings it"
                                : std::string("apt-get install ") + t.package +
                                      (std::string(t.name) == "cdrecord" || std::string(t.name) == "cdrdao"
                                           ? " (and the internal copy, see README: Real drives)"
                                           : ""));
  }
  // The helper that prepares devices runs as root.
  std::string gate = c.getActiveValue(key::rootGatePath).str();
  struct stat st {};
  // The failed stat is tested first, so owner and mode are looked at only once they are filled in.
  // A helper owned by root with mode 0755 is reported, one with 4750 passes; simulation mode skips
  // the test.
  if (!simulation && (::stat(gate.c_str(), &st) != 0 || st.st_uid != 0 || !(st.st_mode & S_ISUID)))
    report.problem(gate + " is not installed setuid root",
                   "chown root:" + c.groupName().str() + " " + gate + " && chmod 4750 " + gate);
}

// The groups the service user belongs to, by the system's group file.
std::set<gid_t> groupsOf(const std::string& user, gid_t primary) {
  // The primary group goes in at once, because the member lists of the group file usually do not
  // repeat it.
  std::set<gid_t> groups{primary};
  // An unreadable group file counts as empty, which leaves just the primary group.
  std::string text = readWholeFile(platform::path("/etc/group")).value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A last line without a newline is still handled: start then moves to the end of the text and
    // the loop stops.
    start = end == std::string::npos ? text.size() : end + 1;
    std::vector<std::string> fields;
    // Splits at colons and keeps empty fields: "cdrom:x:24:ann,bob" gives four, with the group
    // number in fields[2] and the members in fields[3].
    for (size_t p = 0;;) {
      size_t colon = line.find(':', p);
      fields.push_back(line.substr(p, colon == std::string::npos ? std::string::npos : colon - p));
      if (colon == std::string::npos) break;
      p = colon + 1;
    }
    if (fields.size() < 4) continue;
    // Commas around both the list and the name make the match exact: "bob" is not found in
    // ",bobby,".
    std::string members = "," + fields[3] + ",";
    if (members.find("," + user + ",") != std::string::npos)
      groups.insert(static_cast<gid_t>(std::atol(fields[2].c_str())));
  }
  return groups;
}

// Whether the service user may read and write the device file, and how to
// let it when not.
void checkAccess(Report& report, const std::string& device) {
  Config& c = config();
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    report.problem(device + " does not exist", "");
    return;
  }
  uid_t uid = c.userId();
  std::string user = c.userName().str();
  std::set<gid_t> groups = groupsOf(user, c.groupId());
  // Read and write must both be granted by the same class. For a user in the file's group 0660 is
  // enough, while 0640 is not.
  bool may = uid == 0 || (st.st_uid == uid && (st.st_mode & S_IRUSR) && (st.st_mode & S_IWUSR)) ||
             (groups.count(st.st_gid) && (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP)) ||
             ((st.st_mode & S_IROTH) && (st.st_mode & S_IWOTH));
  std::string group = Config::groupNameOf(static_cast<int32_t>(st.st_gid)).str();
  char mode[16];
  // The mask removes the file type bits: a block device with st_mode 060660 is shown as "0660".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string owners = Config::userNameOf(static_cast<int32_t>(st.st_uid)).str() + ":" + group;
  if (may) {
    report.item("access:", device + " (" + owners + " " + mode + "): " + user + " may read and write it");
    return;
  }
  // When the group already has both rights, membership is all that is lacking, so the mode is left
  // alone; otherwise both steps are named.
  std::string fix = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP)
                        ? "adduser " + user + " " + group + " (then restart the daemon)"
                        : "chmod g+rw " + device + " and adduser " + user + " " + group;
  report.problem(user + " (the service user) may not read and write " + device + " (" + owners + " " + mode + ")", fix);
}

// The medium in the drive as the daemon's medium check would tell it.
std::string describeMedium(const Writer& w, bool dvd) {
  Config& c = config();
  CdrecordParser ready;
  runTool(c.getProgramPath("cdrecord"), {"dev=" + w.device.str(), "-inq", "-V"},
          [&](const char* line) { ready.parse(line); });
  // Without a completed unit test the later commands could tell nothing about a medium, so the
  // description ends here.
  if (!ready.testUnitReadyCompleted()) return ready.noMedium ? "none" : "not ready (no medium, or still loading)";
  MediumInfo info;
  AtipParser atip;
  runTool(c.getProgramPath("cdrecord"), {"dev=" + w.device.str(), "-v", "-atip"},
          [&](const char* line) { atip.parse(line); });
  std::string kind = atip.kind();
  // dvd+rw-mediainfo is asked only when cdrecord named no kind or one that does not begin with
  // "CD": "CD-RW" skips it, "DVD+R" does not.
  if (dvd && (kind.empty() || kind.compare(0, 2, "CD") != 0)) {
    MediainfoParser mediainfo;
    int status = runTool(c.getProgramPath("dvd+rw-mediainfo"), {w.rawDevice.str()},
                         [&](const char* line) { mediainfo.parse(line, info); });
    switch (mediainfo.outcome(status)) {
      case MediainfoParser::kMedium:
        kind = info.mediumType.str() + (info.blank == 1 ? ", blank" : ", with data");
        break;
      case MediainfoParser::kNoMedium: return "none";
      case MediainfoParser::kNotDvd:
        // A kind from cdrecord is kept. Without one, erasable decides: 1 gives CD-RW, 0 gives
        // CD-R, and -1, no statement in the ATIP, gives CD-ROM.
        if (kind.empty()) kind = atip.erasable >= 0 ? (atip.erasable ? "CD-RW" : "CD-R") : "CD-ROM";
        break;
      case MediainfoParser::kFailed: return "unknown: " + mediainfo.failure(status);
    }
  }
  // Still empty only with DVD support off, as each case above fills kind or returns.
  if (kind.empty())
    return "unknown: " + (atip.failure.text().empty() ? "cdrecord told neither profile nor ATIP" : atip.failure.text());
  // The kind is looked up without its suffix: "DVD+R, blank" is asked as "DVD+R".
  std::string reason = refusalReason(String(kind.substr(0, kind.find(','))));
  return reason.empty() ? kind : kind + " (refused: " + reason + ")";
}

}  // namespace

int run(std::FILE* out) {
  Report report(out);
  Config& c = config();
  bool dvd = c.getActiveBoolean(key::DVDSupport);
  report.line("ARDserver probe, configuration " + c.configFile().str());
  checkTools(report, dvd);
  report.line("");
  try {
    discoverWriters(c);
  } catch (const Exception& e) {
    // What the scan itself said, for the reader to act on.
    CdrecordFailure why;
    // The bus is scanned once more just to catch cdrecord's own explanation for the message.
    runTool(c.getProgramPath("cdrecord"), {"-scanbus"}, [&](const char* line) { why.parse(line); });
    report.line("no drive: " + e.message.str() + (why.text().empty() ? "" : " (cdrecord: " + why.text() + ")"));
    std::string hint = withoutHtml(e.detail.str());
    if (!hint.empty()) report.line("  " + hint);
    report.line("  Check that the drive is connected and that its device file exists (ls -l /dev/sr*),");
    report.line("  and see README, Real drives.");
    return 1;
  }
  // What cdrdao sees, for copies.
  std::vector<CdrdaoDrive> cdrdaoDrives;
  // One scan before the loop serves all drives; lines that are no drive entry are skipped.
  if (c.getActiveBoolean(key::cdrdao))
    runTool(c.getProgramPath("cdrdao"), {"scanbus"}, [&](const char* line) {
      if (auto d = parseCdrdaoScanLine(line)) cdrdaoDrives.push_back(*d);
    });

  int usable = 0;
  std::vector<Writer> writers = c.writers();
  for (size_t i = 0; i < writers.size(); ++i) {
    const Writer& w = writers[i];
    // Problems from the tool check are already counted here, so they are not held against the
    // drive.
    int before = report.problems;
    report.line("drive " + std::to_string(i + 1) + ": " + w.displayName.str());
    report.item("address:", "dev=" + w.device.str() + (w.address.isEmpty() ? "" : " (bus " + w.address.str() + ")") +
                                ", device file " + w.rawDevice.str());
    report.item("key:", w.key.str());
    report.item("writes:", w.media.isEmpty() ? "nothing (a reading drive)" : w.media.str());
    report.item("reads:", w.reads.str());
    std::string speeds;
    for (int m = kCDR; m < kMediumCount; ++m)
      if (w.speed[static_cast<size_t>(m)] > 0)
        speeds += std::string(speeds.empty() ? "" : ", ") + kMediumNames[static_cast<size_t>(m)] + " " +
                  std::to_string(w.speed[static_cast<size_t>(m)]);
    report.item("speeds:", speeds.empty() ? "none" : speeds + " (items " + w.key.str() + ".<medium>)");
    report.item("medium:", describeMedium(w, dvd));
    checkAccess(report, w.rawDevice.str());
    if (c.getActiveBoolean(key::cdrdao) && w.writesAnything()) {
      std::string name = w.displayName.str();
      // Either form of the address may match, or else vendor and model joined by a space and found
      // within the display name.
      bool seen = std::any_of(cdrdaoDrives.begin(), cdrdaoDrives.end(), [&](const CdrdaoDrive& d) {
        return d.device == w.rawDevice.str() || d.device == w.device.str() ||
               name.find(d.vendor + " " + d.model) != std::string::npos;
      });
      if (!seen)
        report.problem("cdrdao scanbus does not list the drive: copies with cdrdao will fail",
                       "check cdrdao's access to " + w.rawDevice.str() +
                           ", or switch cdrdao off (cdrecord copies data CDs)");
    }
    // An empty drive or a refused medium is not a problem, so such a writer still counts; a drive
    // that only reads never does.
    if (w.writesAnything() && report.problems == before) ++usable;
    report.line("");
  }
  report.line(
      std::to_string(writers.size()) + " drive" + (writers.size() == 1 ? "" : "s") + ", " + std::to_string(usable) +
      " ready to write" +
      (report.problems ? ", " + std::to_string(report.problems) + " problem" + (report.problems == 1 ? "" : "s") : ""));
  return usable > 0 ? 0 : 2;
}

}  // namespace probe
