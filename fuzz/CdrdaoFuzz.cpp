// cdrdao output during a disc copy, one line after another, and the
// progress the copy step makes of it.
#include <string>

#include "FuzzSupport.h"
#include "queues/WriterTable.h"
#include "recording/Cdrdao.h"
#include "recording/ToolLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediumInfo medium;
  CdrdaoParser parser(size > 0 && (data[0] & 1) ? nullptr : &medium);
  for (const std::string& line : fuzz::splitLines(fuzz::bytes(data, size))) {
    parser.parse(line.c_str());
    if (parser.lineKind == CdrdaoParser::kProgress) {
      int percent = progressPercent(parser.mbWritten, parser.mbTotal);
      FUZZ_CHECK(percent >= 0 && percent <= 100);
    } else {
      FUZZ_CHECK(parser.buffer == 100);
    }
  }
  FUZZ_CHECK(parser.error.find('\n') == std::string::npos);
  FUZZ_CHECK(parser.senseText.find('\n') == std::string::npos);
  FUZZ_CHECK(parser.mbWritten >= 0 && parser.mbWritten <= (1 << 24) && parser.mbTotal >= 0);
  parser.parse(nullptr);
  return 0;
}
