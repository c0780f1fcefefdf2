#include "recording/Discovery.h"

#include "config/Config.h"
#include "core/Log.h"

// Until the drive scan exists the list stays empty.
void discoverWriters(Config& config) {
  config.setWriters({});
  theLog.write(1, "writer discovery not available");
}
