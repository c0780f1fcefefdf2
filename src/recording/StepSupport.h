// Small pieces shared by the recording steps (CD writing, blanking,
// copying, verification, DVD recording). Every function acts for the
// calling thread, which holds the writer it works on.
#pragma once

#include <string>
#include <vector>

#include "core/String.h"

class Server;
class Process;
class CdrecordParser;
struct MediumInfo;
struct WriterState;
struct Writer;

namespace steps {

// The writer record held by the calling thread (index 0 when it holds
// none) and its configuration record.
int writerIndex();
WriterState& writer();
Writer writerConfig();

// The tracks of the connection's open session: the first one's path
// (empty without a session or track) and all of them in order. Throw
// when a link of the session leads out of the export area.
String firstTrack(Server& server);
std::vector<String> tracks(Server& server);

// The speed to write at: the connection's, else the configured default.
int speed(const Server& server);
// True when nothing is to be burnt for real (the client or the
// configuration switched the laser off).
bool laserOff(const Server& server);
// "gracetime=N" is passed only when the configured grace time is not the
// built-in one.
bool graceTimeChanged();
// The text cut to at most length characters.
String cut(const String& text, int length);

// The arguments that writing and copying with cdrecord share, in this
// order: "driveropts=burnfree" (when configured and the drive has it),
// "-dummy", "gracetime=N", "-multi" (unless the disc is to be closed),
// "speed=N", "-v".
void addCdrecordWriteArgs(Server& server, Process& cdrecord);

// "capacity TOTAL CURRENT USABLE" in kilobytes after cdrecord's block
// counts; usable leaves room for the lead-in of the session being written.
void sendCapacity(Server& server, const MediumInfo& medium);
// "Track 01: W of T" and the writer's percent after a cdrecord progress line.
void sendTrackProgress(Server& server, const CdrecordParser& parser);

// The next line of a tool that must keep talking (nullptr at its end); a
// tool silent for seconds is stopped and the step fails with timeoutText.
const char* readOrStop(Process& tool, int seconds, const char* timeoutText);

// The failure of a cdrecord run: its sense text, else "unknown cdrecord error".
// requireWritten: a write that ended well but reported no progress at all
// fails with "cdrecord ended without writing anything".
void requireWritten(const CdrecordParser& parser);
[[noreturn]] void throwCdrecordError(const CdrecordParser& parser);

}  // namespace steps
