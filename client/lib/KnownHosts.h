// The certificates a user chose to trust on first use: one line per server
// ("HOST PORT FINGERPRINT", the SHA-256 fingerprint as "AB:CD:..."), in
// $XDG_CONFIG_HOME/ardburn/known_hosts or ~/.config/ardburn/known_hosts.
// Lines starting with "#" and blank lines are kept as they are.
#pragma once

#include <optional>
#include <string>

namespace ardclient {

class KnownHosts {
 public:
  // The file of this user (by XDG_CONFIG_HOME, HOME or the password
  // database); empty when no home can be found.
  static std::string defaultPath();

  explicit KnownHosts(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The fingerprint remembered for the server, if any (the last line
  // counts).
  std::optional<std::string> lookup(const std::string& host, const std::string& port) const;
  // Appends a line, making the folder (mode 0700) and the file (mode
  // 0600) when missing. Throws LocalError naming the file.
  void remember(const std::string& host, const std::string& port, const std::string& fingerprint) const;

 private:
  std::string path_;
};

}  // namespace ardclient
