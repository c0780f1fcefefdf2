// What the tools report about the medium in a drive, one line at a time:
// dvd+rw-mediainfo's report (the kind of a DVD or BD, whether it is
// blank; a CD ends the report with ":-( non-DVD media mounted"),
// cdrecord's "-msinfo" (the numbers of a further session, on whichever line
// carries them: wodim may print its pseudo-SCSI warning first) and
// "-v -atip" (the drive's current profile and the ATIP of a CD, which
// tells CD-RW from CD-R).
//
// The parsers keep plain state; after the run, the step asks them what the
// report meant, giving the tool's exit status. A report that is cut short,
// garbled or empty never reads as a medium. Used by the thread holding
// the writer.
#pragma once

#include <string>

struct MediumInfo;

class MediainfoParser {
 public:
  enum Outcome {
    kMedium,    // a DVD or BD kind: the medium info's type and blank flag are set
    kNotDvd,    // a CD (or another medium dvd+rw-mediainfo leaves alone)
    kNoMedium,  // the drive is empty
    kFailed,    // the report failed; failure() says why
  };

  // Sets the medium info's type from the first "Mounted Media:" line (a
  // profile the table does not know gives "unknown medium (profile XXh)"),
  // its blank flag and disc status from "Disc status:", and its capacity
  // and used blocks from the track figures ("Next Writable Address", "Free
  // Blocks", "READ CAPACITY", "Legacy lead-out at").
  void parse(const char* line, MediumInfo& medium);
  Outcome outcome(int exitStatus) const;
  // The tool's line that explains a failed report (or a description of
  // what was missing); empty while nothing failed.
  std::string failure(int exitStatus) const;
  bool mountedSeen() const { return mountedSeen_; }

 private:
  bool mountedSeen_ = false;
  bool statusSeen_ = false;
  bool notDvd_ = false;
  bool noMedium_ = false;
  std::string failure_;
  long long nextWritable_ = -1;
  long long free_ = -1;
  long long readCapacity_ = -1;
  long long leadOut_ = -1;
};

// A line of "cdrecord -toc": the lead-out's address ("track:lout lba: N")
// becomes the medium info's used blocks.
void noteTocLine(const char* line, MediumInfo& medium);

// The first line of cdrecord (wodim) that explains why it failed (see
// cdrecordFailureLine), kept while the lines pass by.
class CdrecordFailure {
 public:
  void parse(const char* line);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string previous_;
};

class MsinfoParser {
 public:
  void parse(const char* line);

  // "start,next" seen on a line of its own (start and next block numbers).
  bool found = false;
  long long sessionStart = 0;
  long long nextWritable = 0;
  // cdrecord said the disc has no session ("Cannot read session offset",
  // "Cannot read TOC header"): a blank disc.
  bool noSession = false;
  // The first line that explains a failure, for the message.
  CdrecordFailure failure;
  int lines = 0;
};

// "-v -atip": the current profile of the drive ("Current: 0x000A (CD-RW)")
// and the ATIP of a recordable CD.
class AtipParser {
 public:
  void parse(const char* line);
  // "CD-R", "CD-RW", "DVD+R", ... by the current profile, else by the
  // ATIP; empty when the report said neither.
  std::string kind() const;

  int currentProfile = -1;  // -1: not reported (or 0: no medium)
  bool atipSeen = false;
  int erasable = -1;       // "Is erasable" 1, "Is not erasable" 0
  long long leadOut = -1;  // "ATIP start of lead out": the disc's size in blocks
  CdrecordFailure failure;
};

// The lines of cdrecord (wodim) that explain why it failed, without the
// program's name: "Cannot open SCSI driver! (No such file or directory)",
// "Device or resource busy. Cannot open '/dev/sr0'.", "OPC failed.",
// "Cannot close track.", ... previous: the line before (wodim prints the
// reason of a failed open on the line before "Cannot open SCSI driver!").
// Empty for every other line, warnings and notices included.
std::string cdrecordFailureLine(const char* line, const char* previous);
