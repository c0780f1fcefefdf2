// The few platform files the daemon reads directly (/dev, /proc, /etc) are
// reached through here, so that tests and the virtual drive lab can move
// their roots with ARDENTIS_DEV_ROOT, ARDENTIS_PROC_ROOT and
// ARDENTIS_ETC_ROOT. Paths are given as on a real system ("/dev/sr0").
#pragma once

#include <string>

namespace platform {

// Maps "/dev/...", "/proc/..." and "/etc/..." below the configured roots;
// any other path is returned unchanged.
std::string path(const std::string& systemPath);

// The configured roots (without a trailing "/").
std::string devRoot();
std::string procRoot();
std::string etcRoot();

// The address the daemon's listening sockets bind to: ARDENTIS_BIND_ADDRESS,
// default all local addresses ("0.0.0.0").
std::string bindAddress();

}  // namespace platform
