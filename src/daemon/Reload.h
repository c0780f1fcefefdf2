// What follows a successful configuration reload in the running daemon:
// the writer queues and the spool store are built anew from the writer
// list and the settings now in force. Start-up runs it after the first
// reload and installs it as the configuration's rebuild hook for every
// later one.
#pragma once

namespace reload {

// Makes every configuration reload discover the drives (recording/
// Discovery.h) among its checks.
void installDiscovery();

// Rebuilds the writer queues, then the store; both are skipped while the
// configuration carries a fatal error. A store that cannot be built is
// logged and the previous one stays.
void rebuildFromConfig();

}  // namespace reload
