// The command line of the lab's cdrecord: cdrecord's own option words
// (global options first, then track options and tracks), checked as strictly
// as the real program checks them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct TrackArg {
  std::string path;  // "-" for standard input
  bool audio = false;
  bool isosize = false;
  long long tsize = -1;   // bytes, -1 when not given
  long long padsize = 0;  // bytes of padding after the track
  bool pad = false;
};

struct CdrecordOptions {
  std::optional<std::string> dev;
  int verbose = 0;
  int scsiVerbose = 0;
  int gracetime = 9;
  bool gracetimeGiven = false;
  int speed = -1;
  std::string driveropts;
  std::string blank;
  bool dummy = false, multi = false, dao = false, tao = false, raw = false, overburn = false;
  bool eject = false, waiti = false, force = false, nofix = false;
  bool inq = false, scanbus = false, atip = false, toc = false, msinfo = false, load = false;
  bool prcap = false, checkdrive = false, devices = false;
  bool version = false, help = false;
  std::vector<TrackArg> tracks;

  bool burnfree() const {
    return driveropts.find("burnfree") != std::string::npos && driveropts.find("noburnfree") == std::string::npos;
  }
  // An information or tray command that takes no tracks.
  bool query() const {
    return inq || scanbus || atip || toc || msinfo || load || version || prcap || checkdrive || devices;
  }
};

// Parses argv (without the program name). Throws UsageError with the text
// cdrecord prints (program name filled in) for a bad command line.
CdrecordOptions parseCdrecordOptions(const std::vector<std::string>& args);

class UsageError {
 public:
  explicit UsageError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The usage text for a bad option.
std::string cdrecordBadOption(const std::string& option);
// The -help text (it contains "gracetime=#").
std::string cdrecordHelp();
// The blank=help list.
std::string cdrecordBlankHelp();

}  // namespace sim
