// mkisofs output lines as the image step reads them: extents scheduled
// and written, and the progress percentage it shows and stores.
#include <climits>
#include <cmath>
#include <string>

#include "FuzzSupport.h"
#include "recording/ToolLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const std::string& line : fuzz::splitLines(fuzz::bytes(data, size))) {
    MkisofsLine m = parseMkisofsLine(line.c_str());
    switch (m.kind) {
      case MkisofsLine::kPercent:
        // The step stores it as a whole percent.
        FUZZ_CHECK(std::isfinite(m.percent) && m.percent >= INT_MIN && m.percent <= INT_MAX);
        break;
      case MkisofsLine::kExtentsWritten:
      case MkisofsLine::kKBytes:
        // Doubled into kilobytes by the callers.
        FUZZ_CHECK(m.extents >= 0 && m.extents <= LLONG_MAX / 2);
        break;
      default: break;
    }
  }
  parseMkisofsLine(nullptr);
  return 0;
}
