// Opening a local file with the rights of a given local user, for files
// that a peer on this machine names: the daemon's own rights would let the
// peer reach what only the daemon may read.
//
// Only a plain file is opened, and only by its own name: no link is
// followed on the way (where the kernel can refuse them, else only the
// last component is checked), the name is first opened as a path only and
// checked to be a plain file, so that neither a device nor a named pipe is
// ever opened, and the file is then opened for reading without waiting.
//
// Another user's rights are taken in a short-lived child process that drops
// to that user (its groups, group and user ID) and hands the descriptor
// back over a socket pair; the child does only async-signal-safe work. The
// daemon can do so only while it runs as root; otherwise a file of another
// user is not opened at all.
//
// Any thread.
#pragma once

#include <string>
#include <sys/types.h>

#include "core/Sys.h"

namespace userFiles {

// path (absolute) opened for reading with the rights of uid; an invalid
// descriptor when it cannot be, with why saying why.
sys::Fd openAs(uid_t uid, const std::string& path, std::string& why);

// The same with the calling process's own rights.
sys::Fd openOwn(const std::string& path, std::string& why);

}  // namespace userFiles
