/*
 * Finds the daemon's executable for the tests and runs programs through testsupport::run, turning
 * a start that throws into an ordinary result. The path comes back empty when no candidate can be
 * executed, so callers test it before running anything.
 */
#include "ChildRun.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "ChildProcess.h"

namespace {

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string daemonExecutable() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    // A test program /b/tests/t gives dir /b/tests and the candidate /b/tests/../src/ARDserver.
    dir = dir.substr(0, dir.rfind('/'));
    std::string built = dir + "/../src/ARDserver";
    if (executable(built)) return built;
  }
  if (const char* prefix = std::getenv("ARD_PREFIX")) {
    std::string installed = std::string(prefix) + "/sbin/ARDserver";
    if (executable(installed)) return installed;
  }
  return "";
}

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& input, int timeoutSeconds) {
  testsupport::Command command;
  command.program = program;
  command.argv = args;
  command.cleanEnvironment = true;
  command.env = {"PATH=/usr/bin:/bin"};
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.input = input;
  ChildResult result;
  try {
    testsupport::Outcome outcome = testsupport::run(command, std::chrono::seconds(timeoutSeconds));
    result.status = outcome.status;
    result.output = std::move(outcome.out);
  } catch (const std::runtime_error& e) {
    // A program that could not be started thus fails a status check instead of ending the test
    // with an exception.
    result.status = 127;  // what a failed exec in the child reports
    result.output = e.what();
  }
  return result;
}
