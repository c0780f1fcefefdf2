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
// What a growisofs run told besides its failure.
struct GrowisofsOutcome {
  bool foundNoSession = false;  // there was no session to add to
  bool unableToOpen = false;    // the drive could not be opened
};
// One growisofs run over the job's session. Throws growisofs's failure
// line, "growisofs failed" for a failing exit status without one,
// "growisofs ended without writing anything"; outcome (when given) is
// filled in once growisofs has ended.
void growisofsWrite(Job& job, GrowisofsOutcome* outcome = nullptr);

}  // namespace dvd
