// ardburn: upload, burn and look after discs on an ARDserver.
#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Cli.h"
#include "Commands.h"

namespace {

std::atomic<bool> cancelRequested{false};

// The first Ctrl-C asks the server to cancel the job; the handler then
// falls back to the default, so a second one ends ardburn.
void onInterrupt(int) { cancelRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ardclient::Invocation invocation;
  try {
    invocation = ardclient::parseCommandLine(args);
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
  // Only somebody at a terminal can judge a certificate's fingerprint.
  if (isatty(STDIN_FILENO) == 1) {
    io.confirm = [](const std::string& question) {
      std::cerr << "ardburn: " << question << std::flush;
      std::string answer;
      if (!std::getline(std::cin, answer)) return false;
      return answer == "yes" || answer == "y";
    };
  }
  int status = ardclient::runInvocation(invocation, io);
  std::cout.flush();
  return status;
}
