// A "sessions" statistics file of any content, read back into the status
// history as at start-up, and the status page blocks that show it.
#include <string>

#include "FuzzSupport.h"
#include "status/Statistics.h"
#include "status/Status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Installation& installation = fuzz::Installation::get();
  fuzz::writeFile(installation.path("log/sessions"), fuzz::bytes(data, size));
  status().clear();
  statistics::load();
  FUZZ_CHECK(status().historyCount() >= 0 && status().historyCount() <= Status::kHistorySize);
  // The status page shows what was read.
  status().sessionsBlock();
  status().statisticsBlock();
  return 0;
}
