// The documents of the web API (see docs/api.md for every field): the
// server's state as JSON, built from the snapshots of status/Activity.h,
// the job registry, the status history and the spool store.
//
// Conventions: field names in lower camel case; times as ISO 8601 text in
// the server's local time with its offset ("2024-03-15T09:05:00+01:00"),
// null when unknown; durations in seconds; sizes in bytes; unknown
// numbers are null; drives numbered from 1 as everywhere. Users are null
// while showUsers is off. No password, hash or path outside the spool
// ever appears; a medium's user ID only when admin is true.
//
// Threads: any; every call takes its own snapshot.
#pragma once

#include <ctime>
#include <nlohmann/json_fwd.hpp>

#include "queues/JobRegistry.h"

namespace api {

using Json = nlohmann::json;

Json isoTime(time_t t);
Json drivesDocument(bool admin);
Json queueDocument();
Json heldDocument();
// Active jobs, then the ended ones the registry keeps (newest first).
Json jobsDocument();
Json jobDocument(const JobRecord& job);
// A job only the history knows (after a restart); null when it does not.
Json jobFromHistory(long long id);
Json historyDocument(int limit);
Json statisticsDocument();
// Everything the status page shows.
Json statusDocument(bool admin);

// The JSON text of a document: invalid UTF-8 in texts from tools and
// clients is replaced, never thrown about.
std::string text(const Json& document);

}  // namespace api
