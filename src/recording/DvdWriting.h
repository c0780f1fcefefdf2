// DVD recording: growisofs writes (running mkisofs itself) and overwrites,
// dvd+rw-format formats; dvd+rw-mediainfo tells the medium type
// (recording/MediumCheck.h). Every step works on the job's writer and
// throws Exception with the tool's failure.
#pragma once

class Job;

namespace dvd {

// Erases a DVD-RW or DVD+RW by writing over it with growisofs (mode "all":
// zeros over the whole disc, else an empty tree that makes it read as
// empty); any other medium is blanked by cdrecord. The medium asked for,
// else the one the medium check found, decides. Throws "growisofs
// timeout", "growisofs failed".
void blank(Job& job, const char* mode);
// Writes the job's session: formats a blank rewritable disc first (or
// any, when asked to), retries a drive that refuses its first open, and
// writes a formatted rewritable disc without a session anew.
void write(Job& job);
// Throws the tool's failure line (dvd+rw-format exits 0 after one),
// "dvd+rw-format printed nothing", "dvd+rw-format failed (exit status N)".
void format(Job& job, bool force);
// One growisofs run over the job's session. Throws growisofs's failure
// line, "growisofs failed" for a failing exit status without one,
// "growisofs ended without writing anything". foundNoSession (when given)
// is set to whether growisofs found no session to add to.
void growisofsWrite(Job& job, bool* foundNoSession = nullptr);

}  // namespace dvd
