// The statistics files "connects", "sessions" and "CDinfos" in the log
// directory, read back at start-up into the status history.
#pragma once

#include <ctime>

#include "core/String.h"

struct MediumInfo;

namespace statistics {

// What the lines tell of a protocol connection.
struct Connection {
  time_t startTime = 0;
  String userId;
  long long bytesReceived = 0;
  time_t sessionStartTime = 0;  // 0: no session (a copy)
  time_t burnStartTime = 0;     // when the job was asked for
  String clientHost;
  String peerName;
  String tlsVersion;     // empty: not encrypted
  int connectionNo = 0;  // whose job the line is of (its number comes last)
};

// A "connects" line for a connection that ends; an encrypted one ends
// with the TLS version as a last field.
void writeConnectionLine(const Connection& connection);
// A "sessions" and a "CDinfos" line for a finished job copy (kind "S",
// "A", "I", "?" with "D" on DVD writers, "C" for copies; result "OK" or
// the error) on the writer whose medium info is medium; adds it to the
// history and mails the administrator on failures when an address is
// configured.
void writeSessionLine(const Connection& connection, const MediumInfo& medium, const String& kind, const String& result);
// Reads "sessions" into the status history.
void load();

}  // namespace statistics
