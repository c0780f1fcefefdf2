/*
 * Turns the argument words into a CdrecordOptions value and holds the usage and help texts that go
 * with them. The parser makes one pass from left to right: global words fill the result directly,
 * track words collect in a pending entry, and a file name or "-" completes that entry and appends
 * it. An unknown word, a malformed value, a global option after a track or a query combined with
 * tracks throws UsageError with the text to print. No drive or track file is opened here, so a
 * path that does not exist is noticed only when the tracks are opened.
 */
#include "CdrecordOptions.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "Sys.h"

namespace sim {

namespace {

// Repeats kCdrecordName from Cdrecord.h; the two must agree for all messages to carry the same
// program name.
const char* const kProgram = "wodim";

// A number as cdrecord reads it: plain bytes, or with a unit
// (s: 2048-byte blocks, k, m, g).
std::optional<long long> parseSize(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // The text must begin with a digit, which rules out signs and blanks. With at most 15 digits the
  // strtoll below stays in range.
  if (digits == 0 || digits > 15) return std::nullopt;
  long long n = std::strtoll(text.substr(0, digits).c_str(), nullptr, 10);
  std::string unit = text.substr(digits);
  // The unit has to be the whole remainder: "10s" gives 20480 and "1m" gives 1048576, while "10kb"
  // is refused.
  if (unit.empty()) return n;
  if (unit == "s" || unit == "S") return n * 2048;
  if (unit == "k" || unit == "K") return n * 1024;
  if (unit == "m" || unit == "M") return n * 1024 * 1024;
  if (unit == "g" || unit == "G") return n * 1024 * 1024 * 1024;
  return std::nullopt;
}

// Accepts one to six plain digits, so the result lies between 0 and 999999. A sign is refused,
// which keeps the default speed of -1 free to mean "not given".
std::optional<int> parseInt(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::atoi(text.c_str());
}

bool startsWith(const std::string& s, const char* prefix, std::string& rest) {
  size_t n = std::char_traits<char>::length(prefix);
  // compare stops at the end of s, so a word shorter than the prefix simply does not match. rest
  // is set only on a match.
  if (s.compare(0, n, prefix) != 0) return false;
  rest = s.substr(n);
  return true;
}

// The words blank= accepts. run answers "help" itself; the others go to blankType in
// CdrecordWrite.cpp, where a word without its own case becomes a minimal blank.
const char* const kBlankTypes[] = {"all",       "disc",   "disk",    "fast",    "minimal", "track",
                                   "unreserve", "trtail", "unclose", "session", "help"};

}  // namespace

std::string cdrecordBadOption(const std::string& option) {
  return format(
      "%s: Bad Option: %s.\n"
      "Usage: %s [options] track1...trackn\n\n"
      "Use\t%s -help\nto get a list of valid options.\n\n"
      "Use\t%s blank=help\nto get a list of valid blanking options.\n\n"
      "Use\t%s dev=b,t,l driveropts=help -checkdrive\nto get a list of drive specific options.\n\n"
      "Use\t%s dev=help\nto get a list of possible SCSI transport specifiers.\n",
      kProgram, option.c_str(), kProgram, kProgram, kProgram, kProgram, kProgram);
}

// Used alone for blank=help and also appended to the message for an unknown type.
std::string cdrecordBlankHelp() {
  return "Blanking options:\n"
         "\tall\t\tblank the entire disk\n"
         "\tdisc\t\tblank the entire disk\n"
         "\tdisk\t\tblank the entire disk\n"
         "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
         "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
         "\ttrack\t\tblank a track\n"
         "\tunreserve\tunreserve a track\n"
         "\ttrtail\t\tblank a track tail\n"
         "\tunclose\t\tunclose last session\n"
         "\tsession\t\tblank last session\n";
}

std::string cdrecordHelp() {
  // Only the usage line goes through format; the option list is added as plain text, so a percent
  // sign there would need no doubling.
  return format("Usage: %s [options] track1...trackn\n", kProgram) +
         "Options:\n"
         "\t-version\tprint version information and exit\n"
         "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
         "\tgracetime=#\tset the grace time before starting to write to #.\n"
         "\ttimeout=#\tset the default SCSI command timeout to #.\n"
         "\t-verbose,-v\tincrement general verbose level by one\n"
         "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
         "\t-silent,-s\tdo not print status of failed SCSI commands\n"
         "\tdriveropts=opt\ta comma separated list of driver specific options\n"
         "\t-checkdrive\tcheck if a driver for the drive is present\n"
         "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
         "\t-inq\t\tdo an inquiry for the drive and exit\n"
         "\t-scanbus\tscan the SCSI and IDE buses and exit\n"
         "\t-overburn\tallow to write more than the official size of a medium\n"
         "\tspeed=#\t\tset speed of drive\n"
         "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
         "\t-load\t\tload the disk and exit (works only with tray loader)\n"
         "\t-eject\t\teject the disk after doing the work\n"
         "\t-dummy\t\tdo everything with laser turned off\n"
         "\t-msinfo\t\tretrieve multi-session info for genisoimage\n"
         "\t-toc\t\tretrieve and print TOC/PMA data\n"
         "\t-atip\t\tretrieve and print ATIP data\n"
         "\t-multi\t\tgenerate a TOC that allows multi session\n"
         "\t\t\tIn this case default track type is CD-ROM XA mode 2 form 1 - 2048 bytes\n"
         "\t-fix\t\tfixate a corrupt or unfixated disk (generate a TOC)\n"
         "\t-nofix\t\tdo not fixate disk after writing tracks\n"
         "\t-waiti\t\twait until input is available before opening SCSI\n"
         "\t-force\t\tforce to continue on some errors to allow blanking bad disks\n"
         "\t-tao\t\tWrite disk in TAO mode.\n"
         "\t-dao\t\tWrite disk in SAO mode.\n"
         "\t-sao\t\tWrite disk in SAO mode.\n"
         "\t-raw\t\tWrite disk in RAW mode.\n"
         "\ttsize=#\t\tLength of valid data in next track\n"
         "\tpadsize=#\tAmount of padding for next track\n"
         "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
         "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
         "\t-isosize\tUse iso9660 file system size for next data track\n"
         "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
         "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
         "\t-nopad\t\tDo not pad data tracks (default)\n"
         "The type of the first track is used for the toc type.\n"
         "Currently only form 1 tracks are supported.\n";
}

CdrecordOptions parseCdrecordOptions(const std::vector<std::string>& args) {
  CdrecordOptions o;
  // Track options wait for the track they apply to; -audio/-data and -pad
  // stay in force for the tracks after it.
  TrackArg next;
  // These live outside next because next is cleared after each track while -audio and -pad have to
  // last.
  bool sticky_audio = false, sticky_pad = false, sawTrack = false;
  for (const std::string& a : args) {
    std::string v;
    // Holds for every word matched in the long chain below, including the ones accepted without
    // effect such as -s. Only the last branch clears it.
    bool global = true;
    if (a == "-version")
      o.version = true;
    else if (a == "-help" || a == "-h")
      o.help = true;
    else if (startsWith(a, "dev=", v))
      o.dev = v;
    else if (startsWith(a, "gracetime=", v)) {
      auto n = parseInt(v);
      if (!n) throw UsageError(cdrecordBadOption(a));
      o.gracetime = *n;
      o.gracetimeGiven = true;
    } else if (startsWith(a, "speed=", v)) {
      auto n = parseInt(v);
      if (!n) throw UsageError(cdrecordBadOption(a));
      o.speed = *n;
    } else if (startsWith(a, "timeout=", v) || startsWith(a, "fs=", v) || startsWith(a, "ts=", v) ||
               startsWith(a, "minbuf=", v)) {
      // The value is checked and then dropped: fs=16m passes without changing anything, fs=big is
      // a bad option.
      if (!parseSize(v)) throw UsageError(cdrecordBadOption(a));
    } else if (startsWith(a, "driveropts=", v))
      o.driveropts = v;
    else if (startsWith(a, "blank=", v)) {
      bool known = false;
      // v == t compares the text, as v is a std::string. An empty blank= matches nothing and is
      // refused, so an empty o.blank always means that the option was not given.
      for (const char* t : kBlankTypes) known |= v == t;
      if (!known) throw UsageError(format("Illegal blanking type '%s'.\n", v.c_str()) + cdrecordBlankHelp());
      o.blank = v;
    } else if (a == "-v" || a == "-verbose")
      ++o.verbose;
    else if (a == "-V" || a == "-Verbose")
      ++o.scsiVerbose;
    else if (a == "-vv")
      o.verbose += 2;
    else if (a == "-VV")
      o.scsiVerbose += 2;
    else if (a == "-s" || a == "-silent" || a == "-immed" || a == "-ignsize" || a == "-text") {
    } else if (a == "-dummy")
      o.dummy = true;
    else if (a == "-multi")
      o.multi = true;
    else if (a == "-dao" || a == "-sao")
      o.dao = true;
    else if (a == "-tao")
      o.tao = true;
    else if (a == "-raw" || a == "-raw96r" || a == "-raw96p" || a == "-raw16")
      o.raw = true;
    else if (a == "-overburn")
      o.overburn = true;
    else if (a == "-eject")
      o.eject = true;
    else if (a == "-waiti")
      o.waiti = true;
    else if (a == "-force")
      o.force = true;
    else if (a == "-nofix")
      o.nofix = true;
    else if (a == "-inq")
      o.inq = true;
    else if (a == "-scanbus")
      o.scanbus = true;
    else if (a == "-atip")
      o.atip = true;
    else if (a == "-toc")
      o.toc = true;
    else if (a == "-msinfo")
      o.msinfo = true;
    else if (a == "-load")
      o.load = true;
    else if (a == "-prcap")
      o.prcap = true;
    else if (a == "-checkdrive")
      o.checkdrive = true;
    else if (a == "--devices" || a == "-devices")
      o.devices = true;
    else {
      global = false;
      if (startsWith(a, "tsize=", v)) {
        auto n = parseSize(v);
        if (!n) throw UsageError(cdrecordBadOption(a));
        next.tsize = *n;
      } else if (startsWith(a, "padsize=", v)) {
        auto n = parseSize(v);
        if (!n) throw UsageError(cdrecordBadOption(a));
        next.padsize = *n;
      } else if (a == "-data" || a == "-mode2" || a == "-xa" || a == "-xa1")
        sticky_audio = false;
      else if (a == "-audio")
        sticky_audio = true;
      else if (a == "-pad")
        sticky_pad = true;
      else if (a == "-nopad")
        sticky_pad = false;
      else if (a == "-isosize")
        next.isosize = true;
      else if (a == "-swab" || a == "-preemp" || a == "-nopreemp" || a == "-copy" || a == "-nocopy" || a == "-scms" ||
               a == "-shorttrack" || a == "-noshorttrack") {
      } else if (a == "-" || (!a.empty() && a[0] != '-' && a.find('=') == std::string::npos)) {
        // A bare word or "-" completes the pending track. With "-audio -pad a.wav tsize=10s b.raw"
        // both tracks are padded audio, and only b.raw gets the 20480 bytes. A name containing "="
        // does not count as a track and ends as a bad option.
        next.path = a;
        std::string lower = a;
        // tolower is undefined for negative values, hence the cast to unsigned char.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A .wav ending in upper or lower case makes the track audio even without -audio or after
        // -data. The size test asks for at least one character before the suffix.
        bool wav = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".wav") == 0;
        next.audio = sticky_audio || wav;
        next.pad = sticky_pad;
        o.tracks.push_back(next);
        // Without this reset, the tsize, padsize and isosize of one track would carry over to the
        // next.
        next = TrackArg{};
        sawTrack = true;
      } else {
        throw UsageError(cdrecordBadOption(a));
      }
    }
    // Tested after the chain, so an unknown word is reported as a bad option even when it follows
    // a track. "a.iso -v" fails here, while "a.iso -pad b.iso" passes.
    if (global && sawTrack)
      throw UsageError(format("%s: Badly placed option. Global options must be before any track.\n", kProgram));
  }
  // -eject and blank= are not queries, so both may be combined with tracks.
  if (!o.tracks.empty() && (o.query() || o.load)) {
    throw UsageError(
        format("%s: No tracks allowed with -load, -lock, -setdropts, -msinfo, -toc, -atip, -fix,\n"
               "-version, -checkdrive, -prcap, -inq, -scanbus, --devices, -reset and -abort options.\n",
               kProgram));
  }
  return o;
}

}  // namespace sim
