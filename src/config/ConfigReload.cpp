/*
 * Rereads the configuration in stages: the files are read, the items logged, and ConfigChecks::run
 * decides. Only when it passes do the file values become the active and then the editor values; a
 * failure there is recorded as error 100 and returns false before either loop runs. Exceptions
 * from logSystem or readFiles are only logged, and the reload goes on.
 */
#include <vector>

#include "config/Config.h"
#include "config/ConfigChecks.h"
#include "core/Exception.h"
#include "core/Log.h"

bool Config::reload() {
  RecursiveLock lock(reloadMutex_);
  theLog.write(1, "Config::reload() started");
  {
    MutexLock errorLock(errorMutex_);
    // Errors below level 100 survive unless their text contains "pending"; a failed check of the
    // previous reload, at level 100, is cleared.
    if (error_.level >= 100 || error_.text.contains("pending")) error_ = ErrorStatus{};
  }
  try {
    ConfigChecks::logSystem(*this);
  } catch (const Exception& e) {
    theLog.write(2, e.message);
  }
  try {
    readFiles();
    // Taken under the lock, written without it: readers need not wait
    // for the log.
    std::vector<String> lines;
    forEachItem([&](const ConfigItem& item) {
      // The item "password" only ever holds form input; it is not logged.
      String value = item.name.equals("password") && !item.activeValue->toString().isEmpty()
                         ? String("***")
                         : item.activeValue->toString();
      lines.push_back(String::tmp + "\"" + item.name + "\" \"" + value + "\"");
    });
    for (const String& line : lines) theLog.write(5, line);
  } catch (const Exception& e) {
    theLog.write(2, e.message);
  }
  try {
    ConfigChecks::run(*this);
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "reload(): " + e.message);
    setError(100, e.message, e.detail);
    return false;
  }
  forEachItem([](ConfigItem& item) { item.takeFileValueAsActiveValue(); });
  refreshCachedMembers();
  forEachItem([](ConfigItem& item) {
    item.takeFileValueAsEditorValue();
    item.editorNote = String();
  });
  return true;
}
