// What ardburn remembers between runs: settings from its configuration
// file and from ARDBURN_* environment variables, laid under the command
// line (an option beats the environment, which beats the file).
//
// The file ($ARDBURN_CONFIG, else $XDG_CONFIG_HOME/ardburn/config, else
// ~/.config/ardburn/config) holds "key = value" lines; "#" starts a
// comment line, blank lines are skipped. A key is the name of an option
// that may be remembered, without its "--" (host, port, user,
// password-file, tls, ca, insecure, timeout); a switch takes yes or no
// (on/off, true/false, 1/0). The variable of a key is ARDBURN_ and the key
// in capitals with "_" for "-" (ARDBURN_PASSWORD_FILE). Keys and values
// are checked where the command line is parsed; each setting carries its
// origin ("FILE:LINE" or the variable's name) for the messages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Cli.h"

namespace ardclient {

// The variable lookup (getenv, or a table in tests).
using Environment = std::function<const char*(const char*)>;

// The configuration file to read; "" when no home is known.
std::string settingsFile(const Environment& env);

// The settings of the file; none when it does not exist. Throws UsageError
// naming the file and line for a line that is no setting, and naming the
// file when it exists but cannot be read. A relative password file or
// authority file (ca) is taken from the file's directory, and "~/" means
// the home directory.
std::vector<Setting> readSettingsFile(const std::string& path, const Environment& env);

// The ARDBURN_* variables of environ, as settings. Throws UsageError for
// an ARDBURN_ variable that names no setting (ARDBURN_CONFIG names the
// file).
std::vector<Setting> environmentSettings(char** environ);

}  // namespace ardclient
