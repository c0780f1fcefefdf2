// The DVD tools' output as the DVD steps read it: growisofs lines into one
// parser (with mkisofs's lines mixed in, as growisofs passes them on), the
// progress and failure lines of dvd+rw-format and the report of
// dvd+rw-mediainfo.
#include <climits>
#include <cmath>
#include <string>

#include "FuzzSupport.h"
#include "core/Exception.h"
#include "queues/WriterTable.h"
#include "recording/MediumReport.h"
#include "recording/ToolLines.h"

namespace {

// What the steps do with a percentage: store it as a whole number.
void checkStorable(double percent) { FUZZ_CHECK(std::isfinite(percent) && percent >= INT_MIN && percent <= INT_MAX); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediumInfo medium;
  medium.blocksTotal = 2295104;
  GrowisofsParser growisofs;
  FormatParser format;
  MediainfoParser mediainfo;
  const String device("/dev/sr0");
  int lines = 0;
  for (const std::string& line : fuzz::splitLines(fuzz::bytes(data, size))) {
    ++lines;
    GrowisofsParser::Event event = growisofs.parse(line.c_str(), medium, device);
    if (event.hasPercent) checkStorable(event.percent);
    if (event.hasKBytes) FUZZ_CHECK(event.kbytes >= 0);
    if (event.usedSpace) FUZZ_CHECK(event.nextWritable >= 0 && event.nextWritable <= (1LL << 32));
    // Only the first failure line is reported as the failure.
    if (event.failed) FUZZ_CHECK(!growisofs.failure().isEmpty());
    double percent = 0;
    if (parseByteProgress(line.c_str(), percent)) checkStorable(percent);
    if (format.parse(line.c_str(), percent)) FUZZ_CHECK(percent >= 0 && percent <= 100);
    mediainfo.parse(line.c_str(), medium);
    FUZZ_CHECK(medium.blank >= -1 && medium.blank <= 1);
  }
  // A report is a medium only when it named one and nothing failed.
  for (int status : {0, 1, 252}) {
    MediainfoParser::Outcome outcome = mediainfo.outcome(status);
    if (outcome == MediainfoParser::kMedium) FUZZ_CHECK(mediainfo.mountedSeen() && status == 0);
    FUZZ_CHECK((outcome == MediainfoParser::kFailed) == !mediainfo.failure(status).empty());
  }
  if (lines == 0) FUZZ_CHECK(mediainfo.outcome(0) == MediainfoParser::kFailed);
  return 0;
}
