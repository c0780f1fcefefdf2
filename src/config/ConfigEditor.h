// The file side of the web configuration pages: the form handler, the
// in-place update of the configuration file, the configuration text in
// file and page form, the writer speed controls, and the files created on
// first start (configuration, greeting, reservation text).
//
// Free functions over a Config (the process-wide one by default). The web
// server calls handleConfigForm under its form mutex, one post at a time;
// configurationPage and writerSpeedTable may run on several threads at once,
// they only read. All errors are Exceptions with an empty hint.
#pragma once

#include <string>

#include "config/Config.h"
#include "core/String.h"

// One posted form (decoded, one "name=value" field per line): checks the
// administrator password, optionally changes it (stored as a hash), commits
// every editor value, rewrites the configuration file and sets the warning
// "Reload config pending" (level 95); the caller then runs reloadOrDefer.
// Throws "Invalid password", "Do not match", "The new password needs at
// least 8 characters", the parse errors of the items, and the errors of
// setAdminPassword and updateConfigFile. No page ever
// carries a password: the editor value of "password" is empty afterwards.
void handleConfigForm(const String& text, Config& config = ::config());

// Rewrites the main file in place from the items' file values: existing
// lines are replaced where they stand, drive speed lines move to the end
// (a speed of 0 is dropped except for ".CD"), a commented "#key" line is
// reused, new settings are appended. "gracetime" and "password" are never
// written. Throws "Cannot open " + path or "Cannot write " + path.
void updateConfigFile(Config& config = ::config());

// The seven sections of settings, in file form ("key=value" lines) or in
// page form (HTML, without the user and group lines).
struct ConfigText {
  enum Form { kFile, kPage };
  Form form = kFile;
  std::string text;
};
void writeConfiguration(ConfigText& builder, Config& config = ::config());
// The read-only HTML view of the configuration.
String configurationPage(Config& config = ::config());
// Writes a new main file (mode 0644, owned by the service user);
// throws "Cannot create configFile " + path.
void createConfigFile(Config& config = ::config());
// The default greeting and reservation text files; throw "Cannot create " + path.
void createGreetingFile(Config& config = ::config());
void createWaitForCDFile(Config& config = ::config());

// One table row per writer with a speed select per medium ("" without
// writers); throws what speedSelect throws.
String writerSpeedTable(Config& config = ::config());
// The select control of the item writerKey + "." + medium, showing its
// editor value. Throws name + " does not exist" or "Integer expected".
String speedSelect(const char* writerKey, const char* medium, Config& config = ::config());

// After a configuration page was sent: every editor value back to the file
// value, every note cleared.
void takeFileValuesAsEditorValues(Config& config = ::config());
