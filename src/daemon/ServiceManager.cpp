/*
 * Turns the daemon's changes of state into sd_notify messages, which are assignments separated by
 * line breaks. Free text goes through oneLine first, because a line break within it would begin
 * another assignment.
 */
#include "daemon/ServiceManager.h"

#include <systemd/sd-daemon.h>

namespace {

void send(const std::string& state) {
  // 0: keep $NOTIFY_SOCKET, later states go to the same manager.
  (void)sd_notify(0, state.c_str());
}

// Drops tags, turns line breaks and tabs into blanks, then folds runs of blanks and trims the
// ends: "<b>No  drive</b>\n" becomes "No drive". A "<" that is never closed drops the rest.
std::string oneLine(const std::string& html) {
  std::string text;
  bool inTag = false;
  for (char c : html) {
    if (c == '<') inTag = true;
    if (!inTag) text += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    if (c == '>') inTag = false;
  }
  std::string folded;
  for (char c : text)
    if (c != ' ' || (!folded.empty() && folded.back() != ' ')) folded += c;
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  return folded;
}

}  // namespace

void ServiceManager::ready(const std::string& status) { send("READY=1\nSTATUS=" + oneLine(status)); }

void ServiceManager::reloading() { send("RELOADING=1"); }

// Sends no STATUS, so the status line given earlier stays.
void ServiceManager::reloaded() { send("READY=1"); }

void ServiceManager::stopping() { send("STOPPING=1\nSTATUS=stopping"); }

void ServiceManager::status(const std::string& text) { send("STATUS=" + oneLine(text)); }

std::string ServiceManager::statusText(int errorLevel, const std::string& errorText, int port) {
  std::string listening = "listening on port " + std::to_string(port);
  if (errorLevel < 100) return listening;
  return listening + "; configuration error: " + oneLine(errorText);
}
