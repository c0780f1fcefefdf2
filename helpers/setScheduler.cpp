// setScheduler PID RR PRIORITY: gives a process of the caller round-robin
// real-time scheduling. Installed set-user-id root, so that the daemon can
// raise its image maker; it refuses processes of other users (root may do
// any) and every policy but RR.
#include "Platform.h"

#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ardhelpers;

namespace {

int fail(const std::string& text) {
  std::printf("error: %s\n", text.c_str());
  return 1;
}

// The real uid of a process, from its status file below the proc root.
std::optional<uid_t> realUidOf(pid_t pid) {
  auto status = readSmallFile(procRoot() + "/" + std::to_string(pid) + "/status", 16384);
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::string real;
    fields >> real;
    if (auto uid = parseDecimal(real, static_cast<uid_t>(-1) - 1)) return static_cast<uid_t>(*uid);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 4) {
    std::printf("usage: setScheduler PID RR PRIORITY\n");
    return 2;
  }
  auto pidNumber = parseDecimal(argv[1], 4194304);  // the kernel's pid_max limit
  if (!pidNumber || *pidNumber == 0) return fail(std::string("not a process id: ") + argv[1]);
  auto pid = static_cast<pid_t>(*pidNumber);
  if (std::string(argv[2]) != "RR") return fail(std::string("unsupported scheduling policy ") + argv[2] + " (only RR)");
  int lowest = ::sched_get_priority_min(SCHED_RR);
  int highest = ::sched_get_priority_max(SCHED_RR);
  auto priority = parseDecimal(argv[3], 1000);
  if (!priority || static_cast<int>(*priority) < lowest || static_cast<int>(*priority) > highest)
    return fail(std::string("priority ") + argv[3] + " is outside " + std::to_string(lowest) + ".." +
                std::to_string(highest));

  // Hold the process while we look at it, so that its pid cannot pass to
  // another process between the check and the change.
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle.valid() && errno == ESRCH) return fail("no process " + std::to_string(pid));

  uid_t caller = ::getuid();
  if (caller != 0) {
    auto owner = realUidOf(pid);
    if (!owner) return fail("cannot read the status of process " + std::to_string(pid));
    if (*owner != caller) return fail("process " + std::to_string(pid) + " belongs to another user");
  }

  // Still alive after the check: the status read was that of the held process.
  if (handle.valid() && ::syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0) != 0)
    return fail("process " + std::to_string(pid) + " ended while it was checked");

  sched_param parameter{};
  parameter.sched_priority = static_cast<int>(*priority);
  if (::sched_setscheduler(pid, SCHED_RR, &parameter) != 0)
    return fail("the system refused RR scheduling for process " + std::to_string(pid) + ": " + errorText(errno));
  return 0;
}
