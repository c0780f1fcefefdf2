/*
 * Supplies what surrounds a configuration reload: the drive discovery among its checks and the
 * rebuild after it.
 */
#include "daemon/Reload.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "queues/WriterTable.h"
#include "queues/WriterWait.h"
#include "recording/Discovery.h"
#include "store/Store.h"

namespace reload {

void installDiscovery() { Config::setWriterDiscovery(discoverWriters); }

void rebuildFromConfig() {
  if (!rebuildWriterQueues()) return;
  // Caught here, so that a failing store does not abort the caller's start-up or reload.
  try {
    rebuildStore([] { return writerTable().anyBurning(); });
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "rebuildStore: " + e.message);
  }
}

}  // namespace reload
