// Comparing a written disc with its source (the session's data track or
// image, or the master of a copy) through ARDverify.
#pragma once

class Job;

namespace verification {

// Compares the disc in the job's writer with its source; nothing when the
// laser was off or the session is audio. Throws "N verify errors" for a
// data session, else ARDverify's last line when it fails. A client's
// cancel stops ARDverify; the step then ends without a failure.
void verify(Job& job);

}  // namespace verification
