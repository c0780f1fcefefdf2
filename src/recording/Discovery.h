// Writer discovery: the drive scan and identification that fill the
// configuration's writer list. "cdrecord -scanbus" names the drives (and
// their configuration keys, from vendor and model); each is then addressed
// by its device file ("dev=/dev/sr0", found through "cdrecord --devices",
// else by its place in the scan), as today's wodim wants it; its inquiry
// gives the full name ("Vendor Model Revision"); "-prcap" (mode page 2A)
// and "-v -checkdrive" (the MMC profile list) tell what it writes, which
// creates the speed items of those media (the name decides only when the
// drive reports neither). Runs on the thread that reloads the
// configuration. Throws Exception(message, hint) on failure.
#pragma once

class Config;

void discoverWriters(Config& config);
