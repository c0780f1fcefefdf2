// The watchdog over a recording tool: a tool that makes no progress for
// toolStallTimeout seconds (three times that in a phase that is silent by
// nature: a fixation, a DVD's closing, a CD blanking) is stopped, SIGTERM
// and then SIGKILL, and the step fails with "<tool> made no progress for
// N s"; a forced cancel of the job stops it at once. The writer's progress
// time is kept for the spool's write hold (queues/WriterProgress.h).
#pragma once

class Job;
class Process;

namespace steps {

// Puts the watch on tool (started or about to be) for the job's writer;
// name is the tool as the failure names it ("cdrecord", "growisofs").
void watchTool(Job& job, Process& tool, const char* name);
// The tool has entered a silent phase: its longer bound from now on.
void silentPhase(Process& tool);
// Longest bound of a silent phase that is expected to take
// expectedSeconds: never shorter than twice the expectation.
void silentPhase(Process& tool, long long expectedSeconds);

}  // namespace steps
