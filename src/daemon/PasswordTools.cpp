#include "daemon/PasswordTools.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "config/Accounts.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Sys.h"

namespace {

// The terminal settings to restore when the tool is interrupted while the
// echo is off; written before the handlers are installed.
termios savedTerminal;
volatile sig_atomic_t echoIsOff = 0;

void restoreTerminalAndExit(int) {
  if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  _exit(1);
}

// Switches the terminal echo off for its lifetime when standard input is a
// terminal; does nothing otherwise (a pipe has no echo).
class NoEcho {
 public:
  NoEcho() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalAndExit;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    termios quiet = savedTerminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) echoIsOff = 1;
  }
  ~NoEcho() {
    if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoIsOff = 0;
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
};

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::string> readQuietly(const char* prompt, const char* user) {
  // Quiet before the prompt shows: keys typed the moment it appears must
  // not be echoed.
  NoEcho quiet;
  std::printf(prompt, user);
  std::fflush(stdout);
  return PasswordTools::readLine(STDIN_FILENO);
}

// On a terminal the password is typed twice, since nobody sees what was
// typed; a pipe gives it once.
std::string askPassword(const char* prompt, const char* user) {
  std::optional<std::string> line = readQuietly(prompt, user);
  if (!line || line->empty()) throw Exception("No password given: nothing changed.");
  if (::isatty(STDIN_FILENO)) {
    std::optional<std::string> again = readQuietly("Retype the password for %s: ", user);
    if (!again || *again != *line) throw Exception("The passwords do not match: nothing changed.");
  }
  return *line;
}

}  // namespace

PasswordTools::Tool PasswordTools::toolFor(const char* programName) {
  std::string name = programName ? programName : "";
  if (endsWith(name, "ARDpasswd")) return Tool::kPasswd;
  if (endsWith(name, "ARDuseradd")) return Tool::kUserAdd;
  return Tool::kNone;
}

std::string PasswordTools::configDirectory() {
  const char* file = std::getenv("ARDserverConfig");
  if (!file || !*file) return "/etc/ARDserver";
  std::string path = file;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return withoutTrailingSlash(path.substr(0, slash));
}

std::optional<std::string> PasswordTools::readLine(int fd, size_t maxLength) {
  // Byte by byte: nothing beyond the line may be taken from the input.
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = sys::retry([&] { return ::read(fd, &c, 1); });
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() >= maxLength) throw Exception("Password too long.");
    line += c;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string PasswordTools::help(Tool tool, const char* programName) {
  std::string text = std::string("Usage: ") + programName + " <userid>\n";
  text += tool == Tool::kPasswd ? "Sets a new password for the account <userid>"
                                : "Adds the account <userid> with a password";
  text += " in the accounts file of the\nconfiguration directory (" + configDirectory() +
          ", or that of $ARDserverConfig).\nThe password is read from standard input, "
          "twice and without echo on a terminal.\n";
  return text;
}

int PasswordTools::run(Tool tool, int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage: %s <userid>\n", argv[0]);
    return 1;
  }
  const char* user = argv[1];
  // No account name starts with "-" (the server refuses it in names), so
  // this is an option; nobody wants an account called "--help".
  if (user[0] == '-') {
    bool asked = std::strcmp(user, "--help") == 0 || std::strcmp(user, "-h") == 0;
    if (!asked) std::fprintf(stderr, "%s: unknown option %s\n", argv[0], user);
    std::fputs(help(tool, argv[0]).c_str(), asked ? stdout : stderr);
    return asked ? 0 : 1;
  }
  try {
    Accounts file(configDirectory() + "/accounts");
    if (tool == Tool::kPasswd) {
      // Checked before asking, so that nobody types a password in vain.
      if (!file.find(user)) throw Exception("Unknown user.");
      std::string password = askPassword("Enter new password for %s: ", user);
      file.replace(user, Accounts::hashPassword(password.c_str()).cString());
    } else {
      if (file.find(user)) throw Exception("ID already in use.");
      if (!Accounts::isValidName(user)) throw Exception("invalid user name");
      std::string password = askPassword("Enter password for %s: ", user);
      file.add(user, Accounts::hashPassword(password.c_str()).cString(), "");
    }
  } catch (const Exception& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
  return 0;
}
