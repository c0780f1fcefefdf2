// Reads the main and the root configuration file into the item table and
// the members that are not items. Runs on the thread that asked for the
// read (start-up, a reload); takes the table lock only for single lines.
#pragma once

#include <string>
#include <vector>

#include "core/String.h"

class Config;

class ConfigFileReader {
 public:
  // One line of a configuration file split into key and value; false for
  // a comment or a line without key and value.
  struct Line {
    String key;
    String value;
  };
  static bool parseLine(const std::string& text, Line& line);

  // The text cut as the C library's line reader would with a 1024-byte
  // buffer: at each newline (kept) and after 1023 characters.
  static std::vector<std::string> pieces(const std::string& text);

  explicit ConfigFileReader(Config& config) : config_(config) {}

  // Creates missing files, reads the main and the root file, then makes
  // the file values active. Throws "Cannot create configFile " + path or
  // "Cannot open the config file " + path; line errors become the
  // configuration error ("Error in FILE: line N: ...") and reading goes on.
  void readFiles();

  // One key and value as the main file (mainFile) or the root file gives
  // it; throws the line's error.
  void handle(const String& key, const String& value, int lineNumber);

 private:
  void readFile(const String& path, bool mainFile);
  bool handleNonItem(const String& key, const String& value);

  Config& config_;
  bool mainFile_ = true;
};
