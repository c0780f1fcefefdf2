/*
 * Interprets output lines of mkisofs, growisofs and dvd+rw-format, and works out percentages and
 * time estimates for the steps. The free functions keep no state. The two parser classes remember
 * a run's first failure and have no reset, so each run needs a fresh object.
 * GrowisofsParser::parse tests its patterns in a fixed order, failures first and mkisofs lines
 * last, and passes what mkisofs printed through parseMkisofsLine.
 */
#include "recording/ToolLines.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Exception.h"
#include "queues/WriterTable.h"

namespace {

bool beginsWith(const char* line, const char* text) { return std::strncmp(line, text, std::strlen(text)) == 0; }

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

String localTime(time_t t, const char* format) {
  // localtime_r fills this thread's own tm, where localtime would share one between threads.
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &local);
  return String(buf);
}

}  // namespace

MkisofsLine parseMkisofsLine(const char* line) {
  MkisofsLine result;
  if (!line) return result;
  long long n = 0;
  if (std::sscanf(line, " Total extents scheduled to be written = %lld", &n) == 1) {
    result.kind = MkisofsLine::kScheduled;
    result.extents = n;
    return result;
  }
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  // strtoll would accept a sign too; demanding a digit keeps the count from being negative.
  if (*p < '0' || *p > '9') return result;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old ERANGE must be cleared first.
  errno = 0;
  n = std::strtoll(p, &end, 10);
  // Numbers this large are no sector counts; doubling them would overflow.
  if (errno == ERANGE || n > (1LL << 40)) return result;
  // Set before the kind is known: "12.34% done" leaves 12 here, so extents means something only
  // for the kinds that count extents.
  result.extents = n;
  // Must come before the test for a plain blank, which this text would also pass.
  if (beginsWith(end, " extents written")) {
    result.kind = MkisofsLine::kExtentsWritten;
  } else if (*end == ' ') {
    result.kind = MkisofsLine::kKBytes;
  } else if (*end == '.') {
    // strtoll stopped at the point, so the number is read again from the line's start with its
    // fraction.
    double percent = 0;
    // Kept to 0..100: the steps store the percentage as a whole number.
    if (std::sscanf(line, "%lf", &percent) == 1 && std::isfinite(percent)) {
      result.kind = MkisofsLine::kPercent;
      result.percent = std::min(percent, 100.0);
    }
  }
  return result;
}

const char* bootImageOption(long long size) {
  if (size == 1228800 || size == 1474560 || size == 2949120) return "";
  // Negative sizes end here as well. The bound is one byte below 10 MiB, so an image of exactly
  // 10485760 bytes gets the hard disk option.
  if (size <= 10485759) return "-no-emul-boot";
  return "-hard-disk-boot";
}

String defaultVolumeId(time_t now, bool hfs) {
  String id = localTime(now, "%Y-%m-%d %H:%M");
  if (!hfs) return id;
  std::string text = id.str();
  for (char& c : text)
    if (c == ':') c = '_';
  return String(text);
}

String publisherText(time_t jobStart, const String& user, const String& organization) {
  return localTime(jobStart, "%Y%m%d %H:%M:%S") + ", User: " + user + ", Org: " + organization;
}

bool parseByteProgress(const char* line, double& percent) {
  long long written = 0;
  long long total = 0;
  if (!line || std::sscanf(line, " %lld/%lld", &written, &total) != 2 || total <= 0 || written < 0) return false;
  // Totals below 1024 bytes make this 0 and are divided in bytes instead: 300 of 900 gives 33.
  // Larger ones use whole kilobytes: 1536000 of 4096000 is 1500 * 100 / 4000, cut to 37.
  long long totalKB = total / 1024;
  if (written >= total)
    percent = 100;  // also keeps written * 100 below from overflowing
  else
    percent = totalKB > 0 ? static_cast<double>(written / 1024 * 100 / totalKB)
                          : static_cast<double>(written * 100 / total);
  return true;
}

bool parseFormatProgress(const char* line, double& percent) {
  if (!line) return false;
  double value = 0;
  // The leading blank matches any amount of white space, even none. Nothing after the number is
  // checked, so a spinner there does no harm.
  for (const char* action : {" * formatting %lf", " * blanking %lf", " * relocating lead-out %lf"}) {
    if (std::sscanf(line, action, &value) != 1) continue;
    // %lf also reads "nan" and "inf", and clamp would let a NaN through.
    if (!std::isfinite(value)) return false;
    percent = std::clamp(value, 0.0, 100.0);
    return true;
  }
  return false;
}

bool FormatParser::parse(const char* line, double& percent) {
  if (!line) return false;
  ++lines_;
  if (failure_.empty()) {
    const char* frown = std::strstr(line, ":-(");
    const char* broken = std::strstr(line, ":-[");
    // The earlier mark wins. Pointers are compared only when both marks were found, since either
    // may be null.
    const char* at = !frown ? broken : !broken ? frown : std::min(frown, broken);
    if (at) {
      failure_ = at;
      while (!failure_.empty() && (failure_.back() == ' ' || failure_.back() == '\t')) failure_.pop_back();
    } else if (beginsWith(line, "- illegal command-line option") ||
               beginsWith(line, "- unimplemented command-line option")) {
      failure_ = line + 2;
    }
  }
  // A line that held a failure may carry a progress figure too, so it is still parsed.
  return parseFormatProgress(line, percent);
}

GrowisofsParser::Event GrowisofsParser::parse(const char* line, MediumInfo& medium, const String& rawDevice) {
  Event event;
  if (!line) return event;
  const char* text = line;
  while (*text == ' ' || *text == '\t') ++text;
  // Noted before the failure branch, which returns and would otherwise skip it for the -Z line.
  if (contains(text, "you most likely want to use -Z option") || contains(text, "doesn't look like isofs"))
    noSession = true;
  if (beginsWith(text, ":-(") || beginsWith(text, ":-[") || contains(text, "you most likely want to use -Z option")) {
    // Only the first failure is kept and reported; later failure lines return an event with failed
    // unset.
    if (failure_.isEmpty()) {
      event.failed = true;
      if (beginsWith(text, ":-( unable to open64(")) {
        unableToOpen = true;
        // The system's reason follows the closing bracket: "): Permission denied" yields
        // "Permission denied" after skipping three characters.
        const char* reason = std::strstr(text, "): ");
        failure_ = String::tmp + "unable to open " + rawDevice +
                   (reason ? String::tmp + ": " + (reason + 3) : String());
      } else {
        std::string words(text);
        while (!words.empty() && (words.back() == ' ' || words.back() == '\t')) words.pop_back();
        failure_ = String(words);
      }
    }
    return event;
  }
  event.trayReloaded = contains(text, "reloading tray");
  if (contains(text, "builtin_dd:")) wrote = true;
  if (contains(text, "writing lead-out") || contains(text, "closing session") || contains(text, "closing track") ||
      contains(text, "closing disc")) {
    // True for the first closing line only, though several may follow.
    event.leadOut = !closing_;
    closing_ = true;
    wrote = true;
    return event;
  }
  if (const char* c = std::strstr(text, " -C ")) {
    long long start = 0;
    long long next = 0;
    // Block numbers beyond any disc are no session offsets (and would
    // overflow the block counts).
    if (std::sscanf(c, " -C %lld,%lld", &start, &next) == 2 && next >= 0 && next <= (1LL << 32)) {
      event.usedSpace = true;
      event.nextWritable = next;
      // Counts the blocks from next to the end: a total of 2295104 with next at 500000 leaves
      // 1795104.
      medium.blocksCurrent = medium.blocksTotal - next;
      // The next mkisofs percentage becomes the new starting point.
      base = -1;
    }
    return event;
  }
  if (parseByteProgress(text, event.percent)) {
    event.hasPercent = true;
    wrote = true;
    return event;
  }
  MkisofsLine m = parseMkisofsLine(text);
  switch (m.kind) {
    case MkisofsLine::kExtentsWritten:
      event.extentsWritten = true;
      wrote = true;
      // An extent is 2048 bytes, thus two kilobytes.
      medium.writtenKBytes = 2 * m.extents;
      break;
    case MkisofsLine::kKBytes:
      event.hasKBytes = true;
      event.kbytes = 2 * m.extents;
      break;
    case MkisofsLine::kPercent:
      if (base < 0) base = m.percent;
      event.hasPercent = true;
      // Rescales what is left above base to 0..100: with base 20, a reading of 60 gives 40 * 100 /
      // 80 = 50. A base of 100 would divide by zero, so the reading is then used as it is.
      event.percent = base >= 100 ? m.percent : (m.percent - base) * 100 / (100 - base);
      break;
    default: break;
  }
  return event;
}

int verifyPercent(int mb, const MediumInfo& medium) {
  long long totalKB = 102400;
  if (medium.blocksCurrent > medium.blocksRemaining) {
    // Sector size in half kilobytes, then halved: 300000 blocks of 2048 bytes are 600000 KB, of
    // which 300 MB make 51 percent.
    long long kb = (medium.blocksCurrent - medium.blocksRemaining) * (medium.sectorSize / 512) / 2;
    if (kb > 0) totalKB = kb;
  }
  long long percent = static_cast<long long>(mb) * 1024 * 100 / totalKB;
  if (percent < 0) return 0;
  return percent > 100 ? 100 : static_cast<int>(percent);
}

int progressPercent(long long written, long long total) {
  if (total <= 0) return 100;
  long long percent = written * 100 / total;
  return percent > 100 ? 100 : (percent < 0 ? 0 : static_cast<int>(percent));
}

int fixationPercent(int silentSeconds, int estimate) {
  int seconds = estimate > 0 ? estimate : 240;
  long long percent = static_cast<long long>(silentSeconds) * 100 / seconds;
  return percent > 100 ? 100 : static_cast<int>(percent);
}

long long blankingSeconds(const char* mode, int speed, long long blocksTotal) {
  long long s = speed > 0 ? speed : 1;
  long long expected;
  // A CD plays 75 blocks a second at single speed. At speed 4, 360000 blocks take 360000 / 75 / 4
  // + 9 = 1209 seconds, and the fifth added below makes 1450. A fast blanking at that speed gets
  // 69, then 82. The 4800 for an unknown size is not divided by speed.
  if (mode && contains(mode, "fast"))
    expected = 240 / s + 9;
  else
    expected = blocksTotal > 0 ? blocksTotal / 75 / s + 9 : 4800;
  return expected * 12 / 10;
}

double blankingPercent(const char* mode, long long elapsed, int speed, long long blocksTotal) {
  long long expected = blankingSeconds(mode, speed, blocksTotal);
  // The estimate is at least 10 seconds (9 * 12 / 10), so the divisor is never zero.
  double percent = static_cast<double>(elapsed) * 100 / static_cast<double>(expected);
  return percent >= 100 ? 99 : percent;
}
