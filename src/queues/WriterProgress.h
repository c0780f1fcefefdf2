// When each writer's tool last made progress, and the forced stops asked
// of a writer's tool. The recording steps report progress here (through
// the tool's StallWatch); spool writes wait only for a writer that is
// writing and progressing; a forced cancel of a job asks its writers'
// tools to stop.
//
// Threads: any; one record per writer index, atomics only.
#pragma once

namespace writerprogress {

// The writer's tool progressed (or started) now.
void noteProgress(int writer);
// The writer has no tool that progressed (its time is cleared).
void forget(int writer);
// True when the writer's tool progressed within the last seconds.
bool progressedWithin(int writer, int seconds);

// A forced cancel: the tool on writer is to be stopped at once, the disc
// in it given up. Cleared by the next tool started on the writer.
void requestStop(int writer);
bool stopRequested(int writer);
void clearStop(int writer);

}  // namespace writerprogress
