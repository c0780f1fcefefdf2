// What the daemon tells the service manager that started it (systemd's
// notification socket): ready once it accepts connections, reloading
// while SIGHUP is served, stopping on SIGTERM, and a one-line status that
// `systemctl status` shows (the configuration error, if any).
//
// Without $NOTIFY_SOCKET (not started by systemd) every call does nothing.
// Any thread may call; nothing here blocks or throws.
#pragma once

#include <string>

class ServiceManager {
 public:
  static void ready(const std::string& status);
  static void reloading();
  static void reloaded();
  static void stopping();
  static void status(const std::string& text);

  // The status line for a configuration error level and text (HTML tags
  // dropped, folded into one line), or the listening note without one.
  static std::string statusText(int errorLevel, const std::string& errorText, int port);
};
