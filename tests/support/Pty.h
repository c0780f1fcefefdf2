// A pseudo-terminal for tests of what programs do on a terminal: prompts,
// echo switched off, questions answered by typing.
//
//   Pty pty;
//   pid_t pid = pty.spawn({program, "joe"}, {"ARDserverConfig=..."});
//   ASSERT_TRUE(pty.expect("Enter password for joe: "));
//   pty.type("secret\n");
//   int status = pty.wait(pid);
//
// expect() and transcript() see what the program wrote to the terminal,
// including the echo of what was typed while the echo was on. Used by one
// thread; the destructor kills and reaps a child still running.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  // The terminal end a program (or the code under test) reads and writes.
  int terminal() const { return slave_; }

  // Runs argv (no shell) with env laid over a PATH-only environment, its
  // standard streams on the terminal, which becomes its controlling one.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // Waits until the program's output so far contains text; false after
  // timeoutMs.
  bool expect(const std::string& text, int timeoutMs = 10000);
  // Keys typed on the terminal.
  void type(const std::string& keys);
  // The exit status of a spawned child (1000 + signal), reading its
  // remaining output; -1 after timeoutMs (the child is then killed).
  int wait(pid_t pid, int timeoutMs = 20000);
  // Everything the program wrote so far.
  const std::string& transcript();
  // Whether the terminal echoes typed keys now.
  bool echoing() const;

 private:
  // Reads what is there within timeoutMs; false when nothing came.
  bool drain(int timeoutMs);

  int master_ = -1;
  int slave_ = -1;
  std::string output_;
  pid_t child_ = -1;
};
