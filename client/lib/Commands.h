// The commands of ardburn, carried out on the protocol client.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <ostream>

#include "Cli.h"

namespace ardclient {

struct Io {
  std::ostream& out;  // results and progress
  std::ostream& err;  // notes and errors
  bool terminal = false;  // out is a terminal: redraw progress in place
  int width = 80;
  // Set (by a signal handler) when the user asks to cancel a running job.
  const std::atomic<bool>* cancel = nullptr;
  // Asks the user a yes/no question (trusting a certificate); unset when
  // there is nobody to ask (no terminal).
  std::function<bool(const std::string& question)> confirm;
};

// Exit status of ardburn: 0 done, 1 refused or failed, 2 usage, 3 the
// connection failed, 130 interrupted or cancelled. Errors are written to
// io.err.
int runInvocation(const Invocation& invocation, Io& io);

// The first line of the file, without its line end. Throws LocalError.
std::string readPasswordFile(const std::string& path);

}  // namespace ardclient
