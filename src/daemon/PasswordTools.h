// ARDpasswd and ARDuseradd: the daemon's executable started under those
// names sets or adds the password of one account in the accounts file of
// the configuration directory. The configuration file itself is not read,
// the daemon is not contacted and nothing is logged.
#pragma once

#include <optional>
#include <string>

class PasswordTools {
 public:
  enum class Tool { kNone, kPasswd, kUserAdd };

  // The tool a program name selects (it must end with the tool's name).
  static Tool toolFor(const char* programName);
  // Runs the tool with the program's arguments; the exit status (0 or 1).
  // An argument starting with "-" is an option: --help and -h print the
  // help on standard output (status 0), anything else the help on
  // standard error (status 1); no account is touched.
  static int run(Tool tool, int argc, char** argv);
  static std::string help(Tool tool, const char* programName);

  // The configuration directory as the daemon finds it: the directory part
  // of $ARDserverConfig, else /etc/ARDserver.
  static std::string configDirectory();
  // One whole line from fd without its line end; nothing at the end of
  // input. Longer than maxLength throws "Password too long.".
  static std::optional<std::string> readLine(int fd, size_t maxLength = 4096);
};
