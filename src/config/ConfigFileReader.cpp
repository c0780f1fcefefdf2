#include "config/ConfigFileReader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/StringTokenizer.h"

namespace {

// What tells one version of a file from another.
struct Version {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};
  bool operator==(const Version& o) const {
    return exists == o.exists && inode == o.inode && size == o.size && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

Version versionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size, st.st_ctim};
}

double secondsSince(const timespec& t) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec - t.tv_sec) + static_cast<double>(now.tv_nsec - t.tv_nsec) / 1e9;
}

// The whole file as it is once nobody writes it: read again when it
// changed during the read, and, when it ends mid-line (or is empty) and
// changed in the last moment (an editor or a copy still writing it in
// place), once it has been left alone for kQuietSeconds. After
// kMaxWaitSeconds what is there is taken. The daemon's own writes replace
// the file whole and end with a line end: they are read at once.
std::optional<std::string> readSettled(const std::string& path) {
  constexpr double kQuietSeconds = 1;
  constexpr double kMaxWaitSeconds = 3;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  bool waited = false;
  for (;;) {
    Version before = versionOf(path);
    std::optional<std::string> text = readWholeFile(path);
    bool whole = text && !text->empty() && text->back() == '\n';
    bool settled = before.exists && before == versionOf(path) &&
                   (whole || secondsSince(before.changed) >= kQuietSeconds);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (settled || !text || now.tv_sec - start.tv_sec >= static_cast<time_t>(kMaxWaitSeconds)) {
      if (waited)
        theLog.write(1, String::tmp + "the configuration file " + path + " was being written while it was read; " +
                            (settled ? "read again once it was left alone" : "read as it is after 3 s of changes"));
      return text;
    }
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool is(const String& key, const char* name) { return ::strcasecmp(key.cString(), name) == 0; }

bool missingOrEmpty(const String& path) {
  struct stat st {};
  return ::stat(path.cString(), &st) != 0 || st.st_size == 0;
}

// A decimal number that uses the whole text (the members that are not
// items); throws "invalid integer value".
long wholeNumber(const String& value, long low, long high) {
  const char* text = value.cString();
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || number < low || number > high)
    throw Exception("invalid integer value");
  return number;
}

}  // namespace

void Config::readFiles() { ConfigFileReader(*this).readFiles(); }

std::vector<std::string> ConfigFileReader::pieces(const std::string& text) {
  std::vector<std::string> result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t newline = text.find('\n', pos);
    size_t end = newline == std::string::npos ? text.size() : newline + 1;
    end = std::min(end, pos + 1023);
    result.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return result;
}

bool ConfigFileReader::parseLine(const std::string& raw, Line& line) {
  // The C library's reader hands over text up to a NUL byte only.
  std::string text = raw.substr(0, raw.find('\0'));
  if (!text.empty() && text[0] == '#') return false;
  size_t p = text.find_first_not_of(" \t");
  if (p == std::string::npos) p = text.size();
  size_t keyEnd = text.find_first_of("\n\t =", p);
  if (keyEnd == std::string::npos) keyEnd = text.size();
  std::string key = text.substr(p, keyEnd - p);
  size_t valueStart = text.find_first_not_of("\t =", keyEnd);
  if (valueStart == std::string::npos) valueStart = text.size();
  size_t valueEnd = text.find('\n', valueStart);
  if (valueEnd == std::string::npos) valueEnd = text.size();
  std::string value = text.substr(valueStart, valueEnd - valueStart);
  // Only blanks and tabs: a carriage return stays part of the value.
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (key.empty() && value.empty()) return false;
  line.key = String(key);
  line.value = String(value);
  return true;
}

void ConfigFileReader::readFiles() {
  String path = config_.configFile();
  if (missingOrEmpty(path)) createConfigFile(config_);
  if (missingOrEmpty(config_.greetingFile())) createGreetingFile(config_);
  if (missingOrEmpty(config_.waitForCDFile())) createWaitForCDFile(config_);

  theLog.write(2, String::tmp + "Reading config file " + path + "...");
  readFile(path, true);
  String root = config_.rootConfigFile();
  theLog.write(2, String::tmp + "Reading root config file " + root + "...");
  readFile(root, false);

  // The pages edit what the file says even when the checks of a reload
  // fail afterwards; posting them must never put defaults back in the file.
  config_.forEachItem([](ConfigItem& item) {
    item.takeFileValueAsActiveValue();
    item.takeFileValueAsEditorValue();
  });
  config_.refreshCachedMembers();
}

void ConfigFileReader::readFile(const String& path, bool mainFile) {
  std::optional<std::string> text = readSettled(path.str());
  if (!text) {
    if (mainFile) throw Exception(String::tmp + "Cannot open the config file " + path);
    return;
  }
  mainFile_ = mainFile;
  {
    MutexLock lock(config_.mutex_);
    config_.readingMainFile_ = mainFile;
  }
  if (mainFile) {
    config_.forEachItem([](ConfigItem& item) {
      item.fileLine = -1;
      item.takeFileValueAsEditorValue();
      item.editorNote = String();
    });
    config_.setWriters({});
  }
  int number = 0;
  for (const std::string& piece : pieces(*text)) {
    ++number;
    Line line;
    if (!parseLine(piece, line)) continue;
    try {
      handle(line.key, line.value, number);
    } catch (const Exception& e) {
      String message = String::tmp + "Error in " + path + ": line " + number + ": \"" + line.key + "=" + line.value +
                       "\": " + e.message;
      theLog.write(1, message);
      config_.setError(100, message, String());
    }
  }
  MutexLock lock(config_.mutex_);
  config_.readingMainFile_ = true;
}

void ConfigFileReader::handle(const String& key, const String& value, int lineNumber) {
  if (is(key, "maxSpeed") || is(key, "maxVerifySpeed")) return;
  String text = value;
  if (is(key, "maxOpenSessions") && is(value, "auto")) text = "3";
  {
    MutexLock lock(config_.mutex_);
    int index = config_.findItemLocked(key.cString());
    if (index >= 0) {
      ConfigItem& item = *config_.items_[static_cast<size_t>(index)];
      if (item.fileLine != -1) throw Exception(key + " already set in line " + item.fileLine);
      item.setFileValueFromText(text.cString());
      item.fileLine = lineNumber;
      return;
    }
  }
  if (key.startsWith("device.")) {
    auto item = std::make_unique<ConfigItem>(key.cString(), Integer(parseInteger(text.cString())));
    // A second line for the same drive setting is then a duplicate.
    item->fileLine = lineNumber;
    config_.addItem(std::move(item));
    return;
  }
  if (!handleNonItem(key, text)) throw Exception("unknown symbol");
}

bool ConfigFileReader::handleNonItem(const String& key, const String& value) {
  // The old switches only ever raise the level: a logLevel line read
  // before them keeps a higher value.
  auto promote = [&](int atMost, int level) {
    if (!parseBoolean(value.cString()) || config_.logLevel() > atMost) return;
    config_.withItem(key::logLevel, [&](ConfigItem& item) {
      if (static_cast<const Integer&>(*item.fileValue).value < level)
        item.setFileValueFromText(std::to_string(level).c_str());
    });
  };
  if (is(key, "eMailOnError")) {
    MutexLock lock(config_.mutex_);
    config_.eMailOnError_ = value;
  } else if (is(key, "group")) {
    if (mainFile_) return true;  // only the root file may name the account
    gid_t id = static_cast<gid_t>(Config::groupIdOf(value.cString()));
    {
      MutexLock lock(config_.mutex_);
      config_.groupName_ = value;
      config_.groupId_ = id;
    }
    theLog.write(2, String::tmp + "group = " + value + ", gid = " + id);
  } else if (is(key, "user")) {
    if (mainFile_) return true;
    uid_t id = static_cast<uid_t>(Config::userIdOf(value.cString()));
    {
      MutexLock lock(config_.mutex_);
      config_.userName_ = value;
      config_.userId_ = id;
    }
    theLog.write(2, String::tmp + "user = " + value + ", uid = " + id);
  } else if (is(key, "homeDir")) {
    ::setenv("HOME", value.cString(), 1);
  } else if (is(key, "imageOnTheFly")) {
    config_.imageOnTheFly_ = parseBoolean(value.cString());
  } else if (is(key, "laser")) {
    config_.laser_ = parseBoolean(value.cString());
  } else if (is(key, "removeSessions")) {
    config_.removeSessions_ = parseBoolean(value.cString());
  } else if (is(key, "maxCopies")) {
    config_.maxCopies_ = static_cast<int>(wholeNumber(value, INT_MIN, INT_MAX));
  } else if (is(key, "waitForCD")) {
    config_.waitForCD_ = static_cast<int>(wholeNumber(value, INT_MIN, INT_MAX));
  } else if (is(key, "statusPortNo")) {
    config_.statusPortNo_ = static_cast<int>(wholeNumber(value, 0, 65535));
  } else if (is(key, "organization")) {
    MutexLock lock(config_.mutex_);
    config_.organization_ = value;
  } else if (is(key, "logRequests")) {
    promote(2, 3);
  } else if (is(key, "logVerbose")) {
    promote(3, 4);
  } else if (is(key, "logSubProcess")) {
    promote(4, 5);
  } else if (is(key, "cdrecordDevArg") || is(key, "CDwriter") || is(key, "CDwriters")) {
    theLog.write(2, "CDwriters line found -> ignored");
  } else if (is(key, "CDROM") || is(key, "CDROMs")) {
    theLog.write(2, "CDROMs line found");
  } else if (is(key, "imageFile")) {
    throw Exception("now internal, remove line");
  } else if (is(key, "maxStoreMBs")) {
    throw Exception(": use maxMBytesInSpoolDir (see ARDserver/config.eg)");
  } else {
    return false;
  }
  return true;
}
