// Questions asked on the user's terminal: a password without echo, a
// yes-or-no confirmation.
//
// The terminal is a descriptor that reads the keys and shows the prompt
// (ardburn's standard input when that is a terminal). Without one nothing
// can be asked: available() is false and ask() throws. Used by one thread.
#pragma once

#include <string>

namespace ardclient {

class Terminal {
 public:
  Terminal() = default;
  // fd < 0: no terminal.
  explicit Terminal(int fd) : fd_(fd) {}

  bool available() const { return fd_ >= 0; }
  // Shows prompt and reads one line (without its line end); with echo
  // false the keys are not shown. Throws LocalError when there is no
  // terminal or the input ended; Interrupted when a signal cut the read.
  std::string ask(const std::string& prompt, bool echo = true) const;
  // ask() with the question and " [y/N] "; true for y or yes (any case).
  bool confirm(const std::string& question) const;

  // A signal arrived while the terminal was read.
  struct Interrupted {};

 private:
  int fd_ = -1;
};

}  // namespace ardclient
