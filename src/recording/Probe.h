// ARDserver --probe: what the daemon makes of the machine's drives, for
// the person setting it up with real drives. Runs discovery with the
// loaded configuration (its tool paths, simulation variants included), then
// asks every drive for its medium, and prints one block per drive: its full
// name, address and device file, what it writes and reads, the medium in
// it, and every problem found with the way to fix it (a missing tool and
// its Debian package, a device file the service user cannot open, a helper
// without its rights, cdrdao not seeing the drive).
//
// Runs on the calling thread with the configuration loaded and nothing
// else started; writes only to out.
#pragma once

#include <cstdio>

namespace probe {

// The report on out; the exit status: 0 when at least one drive writes and
// its device file can be used, 1 when no drive was found, 2 when drives
// were found but none can be written with.
int run(std::FILE* out);

}  // namespace probe
