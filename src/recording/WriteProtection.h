// Medium user IDs: a disc written with a write-protection key carries it
// in its preparer ("Key: KEY, ..."), and only a client that accepts that
// key may write on it again; clients may also refuse blank discs or discs
// without a key. The check runs while a job waits for a medium.
#pragma once

class Job;

namespace protection {

// The medium check (recording/MediumCheck.h), then the medium type the
// client asked for, then (with writeProtection on) the disc's key; every
// refused disc is named in replies 901 to 905 and ejected. Without
// writeProtection the plain rule of inspection::isMediumOK applies.
bool isMediumOK(Job& job);

}  // namespace protection
