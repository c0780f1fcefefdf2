// The commands of ardburn, carried out on the protocol client.
#pragma once

#include <atomic>
#include <map>
#include <ostream>

#include "Cli.h"
#include "Terminal.h"

namespace ardclient {

struct Io {
  std::ostream& out;      // results and progress
  std::ostream& err;      // notes and errors
  bool terminal = false;  // out is a terminal: redraw progress in place
  int width = 80;
  // Set (by a signal handler) when the user asks to cancel a running job.
  const std::atomic<bool>* cancel = nullptr;
  // Where passwords and confirmations are asked (none: nothing is asked).
  Terminal input;
};

// Exit status of ardburn: 0 done, 1 refused or failed, 2 usage, 3 the
// connection failed, 130 interrupted or cancelled. Errors are written to
// io.err.
int runInvocation(const Invocation& invocation, Io& io);

// The first line of the file, without its line end. Throws LocalError.
std::string readPasswordFile(const std::string& path);

// The server's text with its names of the session's tracks ("track002.wav")
// replaced by the names of the user's files they came from (tracks by
// number).
std::string withLocalNames(const std::string& text, const std::map<int, std::string>& tracks);

}  // namespace ardclient
