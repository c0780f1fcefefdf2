// Line parsers and progress estimates for the tools besides cdrecord and
// cdrdao: mkisofs, growisofs, dvd+rw-format, ARDverify (dvd+rw-mediainfo:
// MediumReport.h).
// Each parser takes one output line at a time and updates plain state or
// returns what the line said; the steps that run the tools turn that into
// replies and writer state. Used by the thread holding the writer.
#pragma once

#include <ctime>
#include <string>

#include "core/String.h"

struct MediumInfo;

// --- mkisofs -------------------------------------------------------------------

// What one mkisofs line reports.
struct MkisofsLine {
  enum Kind {
    kOther,
    kScheduled,       // "Total extents scheduled to be written = N"
    kExtentsWritten,  // "N extents written (... MB)"
    kKBytes,          // a leading number and a blank: N extents so far
    kPercent,         // "12.34% done, estimate finish ..."
  };
  Kind kind = kOther;
  long long extents = 0;
  double percent = 0;
};
MkisofsLine parseMkisofsLine(const char* line);

// The option a boot image of size bytes gets after "-eltorito-boot": none
// (empty) for the three floppy sizes, "-no-emul-boot" up to 10 MB or when
// the size is unknown (negative), "-hard-disk-boot" above.
const char* bootImageOption(long long size);
// The volume id when the client gave none: local "YYYY-MM-DD HH:MM", with
// "_" for ":" on HFS discs (":" is not allowed there).
String defaultVolumeId(time_t now, bool hfs);
// "YYYYMMDD HH:MM:SS, User: <user>, Org: <organization>" for the job start.
String publisherText(time_t jobStart, const String& user, const String& organization);

// --- growisofs -----------------------------------------------------------------

class GrowisofsParser {
 public:
  // What a line asks the writing step to do; the parser has already
  // updated the medium info's block counts and written kilobytes.
  struct Event {
    bool trayReloaded = false;  // growisofs reloaded the tray itself
    bool leadOut = false;       // the track, session or disc is being closed (once a run)
    bool hasPercent = false;    // send and store percent
    double percent = 0;
    bool extentsWritten = false;  // mkisofs finished: 100 percent
    bool hasKBytes = false;
    long long kbytes = 0;
    bool usedSpace = false;  // a " -C start,next" line: next writable is in use
    long long nextWritable = 0;
    bool failed = false;  // this line is the run's failure (see failure())
  };

  // rawDevice names the drive in the "unable to open" failure. A failure
  // line does not end the run: growisofs goes on to flush the drive's
  // cache and close what it can, and the step reads on.
  Event parse(const char* line, MediumInfo& medium, const String& rawDevice);

  // The run's failure, with growisofs's own words: the first ":-( ..." or
  // ":-[ ... ]" line (WRITE@LBA failures with their sense codes, "... ,
  // aborting...", "write failed: ..."), or "you most likely want to use -Z
  // option"; an unopenable drive as "unable to open <device>: <reason>".
  // Empty when nothing failed.
  const String& failure() const { return failure_; }

  // The first mkisofs percentage of the run, which the progress is counted
  // from (a new session's mkisofs starts at the space already used); -1
  // until one is seen.
  double base = -1;
  // Something was written: progress, mkisofs's counts, the closing.
  bool wrote = false;
  // growisofs found no session to add to ("... doesn't look like isofs",
  // "you most likely want to use -Z option").
  bool noSession = false;
  // The run's failure is that the drive could not be opened.
  bool unableToOpen = false;

 private:
  String failure_;
  bool closing_ = false;
};

// "written/total" byte counts as growisofs prints them; the percent of
// kilobytes done. False when the line is not such a count.
bool parseByteProgress(const char* line, double& percent);
// dvd+rw-format's progress: "* formatting 12.3%", "* blanking 9.4%", and
// the same with its spinner in place of the "%" ("* formatting 85.5|").
bool parseFormatProgress(const char* line, double& percent);

// dvd+rw-format exits 0 whatever happened (its parent process waits for
// the worker and ends with 0): its failures are known only by their lines,
// ":-( unable to ..." and ":-[ ... failed ...]" (also after a progress
// figure on the same line, "* formatting 85.5|:-[ CLOSE SESSION failed
// ..."), and "- illegal/unimplemented command-line option".
class FormatParser {
 public:
  // True with percent set for a progress line.
  bool parse(const char* line, double& percent);
  // The first failure (from its ":-" on), empty when none.
  const std::string& failure() const { return failure_; }
  int lines() const { return lines_; }

 private:
  std::string failure_;
  int lines_ = 0;
};

// --- ARDverify -------------------------------------------------------------------

// The percent of a verification that has compared mb megabytes: the part
// of the medium written (block counts), or 100 MB when they are unknown.
int verifyPercent(int mb, const MediumInfo& medium);

// --- progress ----------------------------------------------------------------

// written of total (megabytes) in percent, 0..100; a total of 0 counts as
// done.
int progressPercent(long long written, long long total);

// --- estimates for tools that stay silent --------------------------------------

// Fixation percent after silentSeconds without output (at most 100).
int fixationPercent(int silentSeconds, int estimate);
// Blanking percent after elapsed seconds (below 100 until cdrecord ends);
// speed is the medium's write speed, blocksTotal 0 when unknown.
double blankingPercent(const char* mode, long long elapsed, int speed, long long blocksTotal);
// The seconds that estimate expects the blanking to take.
long long blankingSeconds(const char* mode, int speed, long long blocksTotal);
