// The checks a reload makes of the installation: the service account, the
// directories and their rights, and the external programs (presence, root
// rights, versions), recording the version texts in the Config. Every
// check throws Exception(message, hint) at its first failure; the hint is
// HTML advice or a help page below "/config/error/".
//
// Runs on the reloading thread; takes the Config's lock only in its
// accessors, never while a program runs.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "core/String.h"

class Config;

class ConfigChecks {
 public:
  // Presence flags: 1 internal copy needed, 1 or 4 must run as root.
  enum Flags { kPlain = 0, kInternal = 1, kOwnCopy = 2, kRoot = 4 };

  // Everything the reload checks, in its order (stops at the first failure).
  static void run(Config& config);
  // Logs uname, the package version and the tool versions for support.
  static void logSystem(Config& config);

  static void serviceAccount(Config& config);
  static void directoriesExist(Config& config);
  static void presence(Config& config, const char* program, int flags);
  static void rootTest(Config& config, const String& path);
  static void cdrecord(Config& config);
  static void checkForResMgrPatch(Config& config, const char* program);
  static void graceTimeProbe(Config& config);
  static void growisofsVersion(Config& config);
  static void testMkisofs(Config& config);
  static void mpg123Version(Config& config);
  static void ogg123Version(Config& config);
  static void soxVersion(Config& config);
  static void rawDevices(Config& config);
  static void accessRights(Config& config);

  // path (and, for a directory, everything below it) readable and writable
  // for uid/gid by the file modes.
  static bool readWriteTest(const std::string& path, uid_t uid, gid_t gid, int depth = 1024);
  // path and everything below it owned by uid (links followed only at the
  // top two levels).
  static bool ownershipTest(const std::string& path, uid_t uid, int level = 0);

  // Output lines and result of one tool run; a program that cannot be
  // started prints nothing. Throws when it stays silent for timeoutSeconds.
  // toLog: its lines are copied into the log (level 5) as well.
  struct Output {
    std::vector<std::string> lines;
    int result = -1;
  };
  static Output runTool(const String& path, const std::vector<std::string>& args, int timeoutSeconds = 60,
                        bool toLog = false);
};
