// Erasing a rewritable CD, and copying a CD from a reading drive with
// cdrecord (data discs) or cdrdao (any disc). The steps work on the job's
// writer (and, for a copy, its reading drive) and throw Exception with the
// tool's failure.
#pragma once

class Job;

namespace blanking {

// cdrecord "blank=MODE" (all, fast, session, help), with an estimate of
// its progress while it stays silent.
void run_cdrecordBlank(Job& job, const char* mode);

}  // namespace blanking

namespace copying {

// cdrecord copies the data disc in the reading drive ("-isosize").
void run_cdrecordCopy(Job& job);
// cdrdao copies the disc in the reading drive on the fly. Throws "cdrdao
// failed: ..." for a failing exit status, "cdrdao ended without copying
// anything" for a run that reported nothing.
void run_cdrdaoCopy(Job& job);

}  // namespace copying
