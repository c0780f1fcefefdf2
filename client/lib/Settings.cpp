/*
 * Gathers settings from a file and from the environment as key, value and origin, in the order
 * they are found, without merging duplicates. Keys from the file are passed on unchecked, while
 * variables must match one of settingKeys().
 */
#include "Settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace ardclient {
namespace {

// Dropping CR as well lets a file with CR LF line ends read the same.
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string variableOf(const std::string& key) {
  std::string name = "ARDBURN_";
  for (char c : key) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string home(const Environment& env) {
  const char* h = env("HOME");
  return h && *h ? h : "";
}

}  // namespace

std::string settingsFile(const Environment& env) {
  // A variable that is set but empty counts as unset, and a relative XDG_CONFIG_HOME is passed
  // over.
  if (const char* named = env("ARDBURN_CONFIG"); named && *named) return named;
  if (const char* xdg = env("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/ardburn/config";
  std::string h = home(env);
  return h.empty() ? "" : h + "/.config/ardburn/config";
}

std::vector<Setting> readSettingsFile(const std::string& path, const Environment& env) {
  std::vector<Setting> settings;
  if (path.empty()) return settings;
  // Zeroed so that the folder test below is false when stat fails. Only a missing file means no
  // settings; other errors go on to the open, which reports them.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return settings;
  std::ifstream in(path);
  if (!in || S_ISDIR(st.st_mode))
    throw UsageError("cannot read the configuration file " + path + ": " +
                     (S_ISDIR(st.st_mode) ? std::string("it is a folder") : std::strerror(errno)));
  // For "/config" this is empty, and adding "/" and the value still gives a path under the root.
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    std::string origin = path + ":" + std::to_string(number);
    // Splits at the first "=", so a value may contain more of them. A "#" after the value stays
    // part of it.
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError(origin + ": \"" + text + "\" is no setting (write key = value)");
    Setting s{trimmed(text.substr(0, eq)), trimmed(text.substr(eq + 1)), origin, Setting::kFile};
    if (s.key.empty()) throw UsageError(origin + ": a value without a key");
    // An empty value stays empty rather than turning into the folder's path. Read from
    // /etc/ardburn.conf, "ca = my.pem" becomes /etc/my.pem.
    if ((s.key == "password-file" || s.key == "ca") && !s.value.empty()) {
      if (s.value.rfind("~/", 0) == 0 && !home(env).empty())
        s.value = home(env) + s.value.substr(1);
      else if (s.value[0] != '/')
        s.value = dir + "/" + s.value;
    }
    settings.push_back(std::move(s));
  }
  return settings;
}

// Values are taken as they stand: unlike in the file, "~/" and relative paths are not resolved
// here.
std::vector<Setting> environmentSettings(char** environ) {
  std::vector<Setting> settings;
  std::vector<std::string> keys = settingKeys();
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("ARDBURN_", 0) != 0) continue;
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq), value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    // Must come before the search, which would refuse it as an unknown setting.
    if (name == "ARDBURN_CONFIG") continue;
    auto key = std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return variableOf(k) == name; });
    if (key == keys.end()) {
      std::string known;
      for (const std::string& k : keys) known += (known.empty() ? "" : ", ") + variableOf(k);
      throw UsageError(name + " names no setting (known: " + known + ", ARDBURN_CONFIG)");
    }
    settings.push_back({*key, value, name, Setting::kEnvironment});
  }
  return settings;
}

}  // namespace ardclient
