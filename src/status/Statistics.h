// The statistics files "connects", "sessions" and "CDinfos" in the log
// directory, read back at start-up into the status history.
#pragma once

#include "core/String.h"

class Server;

namespace statistics {

// A "connects" line for a connection that ends; an encrypted one ends
// with the TLS version as a last field.
void writeConnectionLine(const Server& connection);
// A "sessions" and a "CDinfos" line for a finished job copy (kind "S",
// "A", "I", "?" with "D" on DVD writers, "C" for copies; result "OK" or
// the error); adds it to the history and mails the administrator on
// failures when an address is configured.
void writeSessionLine(const Server& connection, const String& kind, const String& result);
// Reads "sessions" into the status history, then starts the status port
// when one is configured.
void load();

}  // namespace statistics
