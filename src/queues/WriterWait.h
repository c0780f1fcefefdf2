// The process-wide writer queue set and its rebuild after the writer list
// changed (at start-up and after every successful configuration reload),
// and the cancel marks of burn jobs.
#pragma once

#include "queues/Queue.h"

// Replaces the queue set by one with a queue per configured writer.
// Skipped (false) while the configuration carries a fatal error.
bool rebuildWriterQueues();
// The current queue set. Before the first rebuild an empty set (no
// writer) is used. A set replaced by a rebuild stays alive, so a reference
// taken before the rebuild never dangles.
WriterQueues& writerQueues();

// Cancelling a whole job: the helper workers of a connection cannot read
// the client, so the connection thread marks its job cancelled when the
// client cancels or goes away, and the helpers' medium waits end at their
// next round. Marks are cleared when the next job of the connection
// starts.
void markJobCancelled(int connectionNo);
void clearJobCancelled(int connectionNo);
bool jobCancelled(int connectionNo);
