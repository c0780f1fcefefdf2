// Thin wrappers around the system calls the daemon uses everywhere. The
// EINTR loop, the descriptor holder and errorText come from common/Sys.h,
// shared with the client, the lab and the helpers.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "common/Sys.h"

namespace sys {

// Kernel id of the calling thread; equals getpid() in the main thread.
pid_t threadId();

// Opens with O_CLOEXEC always added; -1 on failure (errno set).
int openFile(const char* path, int flags, mode_t mode = 0644);

// Writes all bytes, retrying on EINTR and short writes; false on error.
bool writeAll(int fd, const void* data, size_t size);

// write(2) that never raises SIGPIPE: a closed reader gives EPIPE instead.
ssize_t writeNoSigpipe(int fd, const void* data, size_t size);

// Gives the open file to uid and gid; false when that is not allowed
// (callers that go on without it say why).
bool changeOwner(int fd, uid_t uid, gid_t gid);

// Puts a descriptor into non-blocking or blocking mode.
void setNonBlocking(int fd, bool on);

// Waits until fd is readable (forWrite false) or writable; timeoutMs < 0
// waits without limit. Returns >0 ready, 0 timeout, -1 error.
int waitFd(int fd, bool forWrite, int timeoutMs);

}  // namespace sys
