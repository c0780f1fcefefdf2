// Writing a CD: the image (or its size, when it goes on the fly) from
// mkisofs, then cdrecord, fed from the image file or straight from
// mkisofs's standard output. Every step works on the job's writer and
// throws Exception with the tool's failure.
#pragma once

class Job;
class Process;

namespace cdwriting {

// Makes the image of the job's session (or, on the fly, only its size).
// Throws "mkisofs timeout", "can't make CD-image".
void run_mkisofs(Job& job);
// Adds mkisofs's arguments for the job's session and starts it (in the
// first track's directory); onTheFly: to standard output, for a reader
// that takes it as it comes.
void startMkisofs(Job& job, Process& mkisofs, bool onTheFly);
// Writes the job's tracks with cdrecord. Throws the failure cdrecord
// reported, "cdrecord timeout", "restartWithoutMulti" when a further
// session has no room left.
void run_cdrecord2(Job& job);
// run_cdrecord2, once more as a closed disc when a further session had
// no room; a DVD+RW in a CD step fails as "Invalid medium!".
void writeCD(Job& job);
// Empties the writer's image file once the job is done with it (when
// sessions are removed and images are kept on disk).
void releaseImage(Job& job);

}  // namespace cdwriting
