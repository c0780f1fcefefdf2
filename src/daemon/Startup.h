// Program entry and the daemon's start-up: options, configuration, the
// move to the background, pid file, listening socket, the drop to the
// service user, the log, the server start-up and the accept loop.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>

class ServerSocket;

class Startup {
 public:
  struct Options {
    std::string configFile;  // empty: the configuration's default
    bool foreground = false;
    bool toStdout = false;
    bool probe = false;        // report on the drives and end (recording/Probe.h)
    bool checkConfig = false;  // check the configuration and end
    bool version = false;      // print the version and end
    bool help = false;         // print the usage and end
  };
  // Exit status for an unknown option (as for a usage error in sysexits'
  // spirit: not 0, so that a service manager does not take it for success).
  static constexpr int kUsageStatus = 2;

  // The whole program: a password tool when the name says so, else the
  // daemon. Returns the exit status.
  static int main(int argc, char** argv);

  // The options from argv[1] on; nothing when one is unknown (the caller
  // then prints the usage on standard error and ends with kUsageStatus).
  static std::optional<Options> parse(int argc, char** argv);
  static std::string usage(const char* programName);
  // "*** ARDserver Pro 2.6.5b, YYYY-MM-DD HH:MM" in local time.
  static std::string startLine(time_t now);
  // The log line that says where the daemon listens (statusPort 0: none).
  static std::string listeningLine(const std::string& address, int port, int statusPort);

  // Starts the daemon; returns only when the start-up fails (status 1) or
  // in the parent of the fork (status 0).
  static int runDaemon(const Options& options);
  // Reads the configuration and runs the checks of a reload as the
  // service user would (dropping to it when started as root), prints the
  // outcome on standard output and returns 0 when nothing is wrong, else
  // 1. Binds no port and starts nothing; a missing main file is reported,
  // not created.
  static int checkConfiguration(const Options& options);
  // The text a hint of the configuration error becomes on a terminal: the
  // HTML advice as plain lines, or the page it names on the web pages.
  static std::string hintText(const std::string& hint);

  // The thread that started the daemon (after the fork).
  static pid_t mainThreadId();

 private:
  static void writePidFile();
  static void handOverLogFiles();
  static void dropRights();
  static void startServers();
  [[noreturn]] static void acceptForEver(ServerSocket& listener);
};
