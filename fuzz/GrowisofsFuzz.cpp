// The DVD tools' output as the DVD steps read it: growisofs lines into one
// parser (with mkisofs's lines mixed in, as growisofs passes them on), the
// format progress of dvd+rw-format and the medium lines of
// dvd+rw-mediainfo.
#include <climits>
#include <cmath>
#include <string>

#include "FuzzSupport.h"
#include "core/Exception.h"
#include "queues/WriterTable.h"
#include "recording/ToolLines.h"

namespace {

// What the steps do with a percentage: store it as a whole number.
void checkStorable(double percent) {
  FUZZ_CHECK(std::isfinite(percent) && percent >= INT_MIN && percent <= INT_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediumInfo medium;
  medium.blocksTotal = 2295104;
  GrowisofsParser growisofs;
  MediainfoParser mediainfo;
  const String device("/dev/sr0");
  bool failed = false;
  for (const std::string& line : fuzz::splitLines(fuzz::bytes(data, size))) {
    if (!failed) {
      try {
        GrowisofsParser::Event event = growisofs.parse(line.c_str(), medium, device);
        if (event.hasPercent) checkStorable(event.percent);
        if (event.hasKBytes) FUZZ_CHECK(event.kbytes >= 0);
        if (event.usedSpace) FUZZ_CHECK(event.nextWritable >= 0 && event.nextWritable <= (1LL << 32));
      } catch (const Exception& e) {
        FUZZ_CHECK(!e.message.isEmpty());
        failed = true;  // the step stops reading at a failure line
      }
    }
    double percent = 0;
    if (parseByteProgress(line.c_str(), percent)) checkStorable(percent);
    if (parseFormatProgress(line.c_str(), percent)) checkStorable(percent);
    mediainfo.parse(line.c_str(), medium);
    FUZZ_CHECK(medium.blank >= -1 && medium.blank <= 1);
  }
  return 0;
}
