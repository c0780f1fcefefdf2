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

// A forced cancel of job jobId: the tool it runs on writer is to be
// stopped at once, the disc in it given up. The mark holds for every tool
// the job starts on the writer later (the cancel may come between two of
// its tools); another job's tools never see it. jobId 0 marks nothing.
void requestStop(int writer, long long jobId);
bool stopRequested(int writer, long long jobId);

}  // namespace writerprogress
