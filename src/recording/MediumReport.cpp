/*
 * Turns the printed lines of cdrecord and dvd+rw-mediainfo into findings about a medium. Each
 * parser is fed one line at a time, keeps its state between lines, and is asked for its result
 * once the tool has ended. Figures that look impossible are dropped, so the previous value stays.
 * The cdrecord parsers hand lines they do not recognise to a CdrecordFailure, which keeps the
 * first one that reads like a failure, so callers can quote the tool's own words.
 */
#include "recording/MediumReport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "queues/WriterTable.h"
#include "recording/MediumKinds.h"

namespace {

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

std::string trimmed(const char* text) {
  std::string s(skipBlanks(text));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// A line of dvd+rw-tools that reports a failure: ":-( ..." or ":-[ ...]".
bool isSmileyFailure(const char* line) {
  const char* p = skipBlanks(line);
  return std::strncmp(p, ":-(", 3) == 0 || std::strncmp(p, ":-[", 3) == 0;
}

// Block numbers beyond any disc are no session offsets.
bool isBlock(long long n) { return n >= 0 && n <= (1LL << 32); }

// The line without cdrecord's name in front ("wodim: ", "/usr/bin/cdrecord: ").
std::string withoutProgram(const char* line) {
  // Only a single word that contains "wodim" or "cdrecord" is cut off: "/usr/bin/wodim: OPC
  // failed" becomes "OPC failed", while "Error: OPC failed" stays whole.
  const char* p = skipBlanks(line);
  const char* colon = std::strstr(p, ": ");
  if (colon) {
    std::string first(p, colon);
    bool program = first.find(' ') == std::string::npos &&
                   (first.find("wodim") != std::string::npos || first.find("cdrecord") != std::string::npos);
    if (program) return trimmed(colon + 2);
  }
  return trimmed(p);
}

// What cdrecord prints when it gives up, as far as the transcripts and
// the sources show.
const char* const kFailurePhrases[] = {
    "Cannot open SCSI driver",
    "Device or resource busy",
    "Cannot open '",
    "Cannot do inquiry",
    "No disk / Wrong disk",
    "not ready",
    "Sorry, no CD",
    "Cannot blank disk",
    "OPC failed",
    "Cannot send CUE sheet",
    "Could not write Lead-in",
    "A write error occured",
    "Cannot close track",
    "Cannot fixate disk",
    "Cannot get next writable address",
    "read error on input file",
    "Cannot get isosize",
    "Inappropriate audio coding",
    "Bad audio track size",
    "No tracks specified",
    "Too many tracks",
    "no data on input",
};

// "NAME: N*2KB", "NAME: N*2048=...": N into blocks; false for other lines.
bool parseBlocks(const char* line, const char* name, long long& blocks) {
  const char* at = std::strstr(line, name);
  if (!at) return false;
  long long n = 0;
  char star = 0;
  // The name was found, so the line counts as handled even if its number is unusable; blocks then
  // keeps its old value. "Free Blocks: 2297888*2KB" yields 2297888.
  if (std::sscanf(at + std::strlen(name), " %lld%c", &n, &star) != 2 || star != '*' || !isBlock(n)) return true;
  blocks = n;
  return true;
}

}  // namespace

void noteTocLine(const char* line, MediumInfo& medium) {
  if (!line) return;
  long long lba = 0;
  // Only the lead-out line matches, and its address equals the number of blocks used: "track:lout
  // lba: 300000" gives 300000.
  if (std::sscanf(line, "track:lout lba: %lld", &lba) == 1 && isBlock(lba)) medium.usedBlocks = lba;
}

void MediainfoParser::parse(const char* line, MediumInfo& medium) {
  if (!line) return;
  if (contains(line, "Mounted Media:") && !mountedSeen_) {
    mountedSeen_ = true;
    unsigned profile = 0;
    char h = 0;
    char comma = 0;
    const char* text = std::strstr(line, "Mounted Media:") + 14;
    // For "1Bh, DVD+R" the three fields are 0x1B, 'h' and ',', and the type becomes "DVD+R".
    // Asking for the 'h' and the comma keeps a cut line from passing as a shorter profile number.
    if (std::sscanf(text, " %x%c%c", &profile, &h, &comma) == 3 && h == 'h' && comma == ',')
      medium.mediumType = profileName(static_cast<int>(profile));
    else
      medium.mediumType = "unknown medium";
    return;
  }
  if (const char* status = std::strstr(line, "Disc status:")) {
    // Only a whole word counts: "bl" of a cut line is no state.
    std::string word = trimmed(status + 12);
    if (word == "blank" || word == "appendable" || word == "complete") {
      statusSeen_ = true;
      medium.blank = word == "blank" ? 1 : 0;
      medium.discStatus = String(word);
    }
    return;
  }
  if (parseBlocks(line, "Next Writable Address:", nextWritable_) || parseBlocks(line, "Free Blocks:", free_) ||
      parseBlocks(line, "READ CAPACITY:", readCapacity_) || parseBlocks(line, "Legacy lead-out at:", leadOut_)) {
    // The last track's figures count: it is where a session would go. A
    // closed disc has no writable address; its size is the lead-out's.
    long long used = nextWritable_ >= 0 ? nextWritable_ : readCapacity_;
    // Worked out again at each figure, so the values are final only at the end of the report. With
    // the next address at 30000 and 2265104 blocks free, used is 30000 and the capacity 2295104.
    if (used >= 0) medium.usedBlocks = used;
    if (nextWritable_ >= 0 && free_ >= 0)
      medium.capacityBlocks = nextWritable_ + free_;
    else if (leadOut_ > 0)
      medium.capacityBlocks = leadOut_;
    else if (used >= 0 && free_ >= 0)
      medium.capacityBlocks = used + free_;
    return;
  }
  if (contains(line, ":-( non-DVD media mounted")) {
    notDvd_ = true;
    return;
  }
  if (contains(line, ":-( no media mounted")) {
    noMedium_ = true;
    return;
  }
  // The first failure is kept. The two smiley lines handled above return early, because they are
  // answers about the drive and not failures.
  if (failure_.empty() && (isSmileyFailure(line) || contains(line, "unable to open"))) failure_ = trimmed(line);
}

MediainfoParser::Outcome MediainfoParser::outcome(int exitStatus) const {
  // These two answers come before the exit status, so a non-zero status does not turn them into a
  // failure.
  if (notDvd_) return kNotDvd;
  if (noMedium_) return kNoMedium;
  // Exit status 0 is not enough: both the mounted medium and the disc status must have been read,
  // otherwise the report was cut short.
  if (!failure_.empty() || exitStatus != 0 || !mountedSeen_ || !statusSeen_) return kFailed;
  return kMedium;
}

std::string MediainfoParser::failure(int exitStatus) const {
  if (outcome(exitStatus) != kFailed) return "";
  if (!failure_.empty()) return failure_;
  if (exitStatus != 0) return "dvd+rw-mediainfo failed (exit status " + std::to_string(exitStatus) + ")";
  if (mountedSeen_) return "dvd+rw-mediainfo's report ends before the disc status";
  return "dvd+rw-mediainfo reported no medium";
}

void MsinfoParser::parse(const char* line) {
  if (!line) return;
  ++lines;
  long long start = 0;
  long long next = 0;
  char rest = 0;
  // The numbers stand alone on their line: "12345,23456".
  if (!found && std::sscanf(line, " %lld,%lld %c", &start, &next, &rest) == 2 && isBlock(start) && isBlock(next)) {
    // The scan lets a sign through, so the first character must be a digit: "+0,100" is not taken.
    // Text after the second number has already failed the scan, which would then count three
    // fields.
    const char* p = skipBlanks(line);
    if (*p >= '0' && *p <= '9') {
      found = true;
      sessionStart = start;
      nextWritable = next;
      return;
    }
  }
  // Remembered apart from failures, since this is also what a blank disc gives; msinfoQuery weighs
  // it against the blank flag.
  if (contains(line, "Cannot read session offset") || contains(line, "Cannot read TOC")) {
    noSession = true;
    return;
  }
  failure.parse(line);
}

void AtipParser::parse(const char* line) {
  if (!line) return;
  unsigned profile = 0;
  if (std::sscanf(line, "Current: 0x%x", &profile) == 1) {
    currentProfile = static_cast<int>(profile & 0xFFFFu);
  } else if (contains(line, "ATIP info from disk")) {
    atipSeen = true;
  } else if (const char* lead = std::strstr(line, "ATIP start of lead out:")) {
    long long blocks = 0;
    // 23 is the length of the label searched for; the number follows it.
    if (std::sscanf(lead + 23, " %lld", &blocks) == 1 && isBlock(blocks)) leadOut = blocks;
  } else if (contains(line, "Is not erasable")) {
    erasable = 0;
  } else if (contains(line, "Is erasable")) {
    erasable = 1;
  } else {
    failure.parse(line);
  }
}

std::string AtipParser::kind() const {
  // A current profile wins over the ATIP. When it is 0 or missing, the erasable flag still tells
  // CD-RW from CD-R, and without either the kind is empty.
  if (currentProfile > 0) return profileName(currentProfile);
  if (erasable >= 0) return erasable ? "CD-RW" : "CD-R";
  return "";
}

void CdrecordFailure::parse(const char* line) {
  if (!line) return;
  if (text_.empty()) text_ = cdrecordFailureLine(line, previous_.c_str());
  // Must follow the test above, which needs the line before this one as context. Only 256
  // characters are kept.
  previous_.assign(line, std::min<size_t>(std::strlen(line), 256));
}

std::string cdrecordFailureLine(const char* line, const char* previous) {
  if (!line) return "";
  // Checked before the phrases, so a warning that contains one of them is not taken for the end of
  // the run.
  if (contains(line, "WARNING") || contains(line, "Warning") || contains(line, "Notice") || contains(line, "NOTE") ||
      contains(line, "retrying"))
    return "";
  std::string text = withoutProgram(line);
  const char* phrase = nullptr;
  for (const char* p : kFailurePhrases)
    if (text.find(p) != std::string::npos) {
      phrase = p;
      break;
    }
  if (!phrase) return "";
  // "wodim: No such file or directory. " comes on the line before.
  if (text.compare(0, 23, "Cannot open SCSI driver") == 0 && previous) {
    // "wodim: No such file or directory. " followed by "wodim: Cannot open SCSI driver!" gives
    // "Cannot open SCSI driver! (No such file or directory)".
    std::string reason = withoutProgram(previous);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    // The line before is added only if it has more than one word and is no failure itself. The
    // inner call passes nullptr, so it cannot recurse further.
    if (!reason.empty() && reason.find(' ') != std::string::npos && cdrecordFailureLine(previous, nullptr).empty())
      text += " (" + reason + ")";
  }
  return text;
}
