// cdrecord output, one line after another into one parser, as a writing
// step, a blanking step and an "-inq -V" query feed it; then what the
// steps read back from the parser. The same lines also go through the
// parsers of the queries ("-msinfo", "-v -atip") and of discovery (scan
// lines, "--devices", the inquiry block, the capability reports).
#include <string>

#include "FuzzSupport.h"
#include "core/Exception.h"
#include "queues/WriterTable.h"
#include "recording/Cdrecord.h"
#include "recording/DriveReport.h"
#include "recording/MediumKinds.h"
#include "recording/MediumReport.h"
#include "recording/ToolLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte: the medium's starting state (a query has none).
  bool withMedium = !(data[0] & 1);
  MediumInfo medium;
  medium.singleSession = (data[0] >> 1) & 1;
  medium.erasable = (data[0] >> 2) & 1;
  time_t now = 1700000000;
  CdrecordParser parser(withMedium ? &medium : nullptr, now);
  parser.overburnAllowed = (data[0] >> 3) & 1;
  MsinfoParser msinfo;
  AtipParser atip;
  InquiryParser inquiry;
  CapabilityParser capabilities;
  bool stopped = false;

  for (const std::string& line : fuzz::splitLines(fuzz::bytes(data + 1, size - 1))) {
    ++now;
    msinfo.parse(line.c_str());
    atip.parse(line.c_str());
    inquiry.parse(line.c_str());
    capabilities.parse(line.c_str());
    if (auto scan = parseScanLine(line.c_str())) FUZZ_CHECK(scan->scanName.size() <= line.size());
    if (auto device = parseDevicesLine(line.c_str())) FUZZ_CHECK(!device->path.empty());
    if (stopped) continue;
    try {
      parser.parse(line.c_str(), now);
    } catch (const Exception&) {
      // The lines that end a run at once; the step stops reading there.
      stopped = true;
      continue;
    }
    FUZZ_CHECK(parser.currentOpcode >= -1 && parser.currentOpcode <= 255);
    // Figures the steps add and multiply stay within what a disc can hold.
    FUZZ_CHECK(parser.mbWritten() >= 0 && parser.mbWritten() <= (1 << 25) && parser.mbTotalOfAll() >= 0);
    for (long long blocks : {medium.blocksTotal, medium.blocksCurrent})
      FUZZ_CHECK(blocks >= 0 && blocks <= (1LL << 32));
    // Data larger than the disc leaves a negative remainder.
    FUZZ_CHECK(medium.blocksRemaining >= -(1LL << 32) && medium.blocksRemaining <= (1LL << 32));
    FUZZ_CHECK(medium.sectorSize > 0 && medium.sectorSize <= 65536);
    if (parser.lineKind == CdrecordParser::kProgress) {
      // What the writing step shows.
      progressPercent(parser.mbWritten(), parser.mbTotalOfAll());
    }
  }
  FUZZ_CHECK(parser.errorText().length() <= 45 || parser.errorText().equals("may not fit") ||
             parser.errorText().equals(parser.toolMessage.text().c_str()));
  FUZZ_CHECK(parser.lastFailingText().length() <= 45);
  fixationPercent(60, parser.fixationEstimate);
  parser.testUnitReadyCompleted();
  parser.trayClosed();
  parser.noMediumAndTrayOpen();
  if (withMedium) {
    verifyPercent(parser.mbWritten(), medium);
    blankingPercent("all", 60, medium.writeSpeed, medium.blocksTotal);
  }
  // Session numbers are block numbers of one disc.
  if (msinfo.found) FUZZ_CHECK(msinfo.sessionStart >= 0 && msinfo.nextWritable >= 0);
  std::string kind = atip.kind();
  FUZZ_CHECK(kind.empty() || kindNamed(kind.c_str()) || kind.rfind("unknown medium", 0) == 0);
  for (const std::string& m : writtenMedia(capabilities, inquiry.name())) FUZZ_CHECK(kindNamed(m.c_str()) != nullptr);
  return 0;
}
