// ardburn: upload, burn and look after discs on an ARDserver.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Cli.h"
#include "Commands.h"
#include "Settings.h"

extern char** environ;

namespace {

std::atomic<bool> cancelRequested{false};

// The first Ctrl-C asks the server to cancel the job; the handler then
// falls back to the default, so a second one ends ardburn.
void onInterrupt(int) { cancelRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ardclient::Invocation invocation;
  // Help needs no settings: a broken configuration file must not hide it.
  try {
    if (ardclient::parseCommandLine(args).help) {
      std::cout << ardclient::usageText();
      return 0;
    }
  } catch (const ardclient::UsageError&) {
    // Told below, where the settings may mend it.
  }
  try {
    // What the configuration file and the environment remember, under the
    // command line.
    ardclient::Environment env = [](const char* name) -> const char* { return std::getenv(name); };
    std::vector<ardclient::Setting> settings = ardclient::readSettingsFile(ardclient::settingsFile(env), env);
    std::vector<ardclient::Setting> fromEnvironment = ardclient::environmentSettings(environ);
    settings.insert(settings.end(), fromEnvironment.begin(), fromEnvironment.end());
    invocation = ardclient::parseCommandLine(args, settings);
  } catch (const ardclient::UsageError& e) {
    std::cerr << "ardburn: " << e.what() << "\nTry 'ardburn --help'.\n";
    return 2;
  }
  if (invocation.help) {
    std::cout << ardclient::usageText();
    return 0;
  }

  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  ardclient::Io io{std::cout, std::cerr};
  io.terminal = isatty(STDOUT_FILENO) == 1;
  winsize ws{};
  if (io.terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) io.width = ws.ws_col;
  io.cancel = &cancelRequested;
  // Passwords and confirmations are asked where the keys come from.
  if (isatty(STDIN_FILENO) == 1) io.input = ardclient::Terminal(STDIN_FILENO);
  int status = ardclient::runInvocation(invocation, io);
  std::cout.flush();
  return status;
}
