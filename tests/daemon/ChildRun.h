// Runs the daemon's executable under a chosen name as a child process with
// a given environment and standard input, and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct ChildResult {
  int status = -1;     // exit status, or 1000 + signal
  std::string output;  // standard output and standard error together
};

// The built ARDserver next to this test program's build directory (or below
// $ARD_PREFIX/sbin); empty when there is none.
std::string daemonExecutable();

// Runs program (argv[0] = args[0]) with env added to a clean environment
// (PATH only) and input on standard input; kills it after timeoutSeconds.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& input, int timeoutSeconds = 20);
