// Small pieces shared by the recording steps (CD writing, blanking,
// copying, verification, DVD recording). Every function acts on the job's
// writer.
#pragma once

#include <string>
#include <vector>

#include "core/String.h"

class CdrecordParser;
class Job;
class Process;
struct Options;
struct MediumInfo;

namespace steps {

// The directory of the job's session; throws "no open session" when the
// job has none.
String requireSession(Job& job);
// The job's tracks: the first one's path (empty without a session or
// track) and all of them in order (JobClient::tracks).
String firstTrack(Job& job);
std::vector<String> tracks(Job& job);

// The speed to write at: the job's, else the configured default.
int speed(const Job& job);
// True when nothing is to be burnt for real (the client or the
// configuration switched the laser off).
bool laserOff(const Options& options);
// "gracetime=N" is passed only when the configured grace time is not the
// built-in one.
bool graceTimeChanged();
// The text cut to at most length characters.
String cut(const String& text, int length);

// The arguments that writing and copying with cdrecord share, in this
// order: "driveropts=burnfree" (when configured and the drive has it),
// "-dummy", "gracetime=N", "-multi" (unless the disc is to be closed),
// "speed=N", "-v".
void addCdrecordWriteArgs(Job& job, Process& cdrecord);

// "capacity TOTAL CURRENT USABLE" in kilobytes after cdrecord's block
// counts; usable leaves room for the lead-in of the session being written.
void sendCapacity(Job& job);
// "Track 01: W of T" and the writer's percent after a cdrecord progress line.
void sendTrackProgress(Job& job, const CdrecordParser& parser);

// The failure of a cdrecord run (CdrecordFailed): its sense text, else
// "unknown cdrecord error".
// requireWritten: a write that ended well but reported no progress at all
// fails with "cdrecord ended without writing anything".
void requireWritten(const CdrecordParser& parser);
[[noreturn]] void throwCdrecordError(const CdrecordParser& parser);

}  // namespace steps
