/*
 * Checks an installation before its configuration is put to use. run() goes from the service
 * account and the directories to the programs, then to access rights, versions and raw devices,
 * and the first failure ends it with an exception. The version probes share runTool(), which
 * collects a program's lines and result; they cut a version text from the lines and store it in
 * the Config. The order matters: a program's presence is tested before it is started, and the
 * writer discovery hook runs before the raw devices are visited.
 */
#include "config/ConfigChecks.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/Directory.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/Process.h"
#include "core/Sys.h"

namespace {

String errorPage(const char* program) { return String::tmp + "/config/error/" + program + ".html"; }

using DirId = std::pair<dev_t, ino_t>;

bool readWrite(const std::string& path, uid_t uid, gid_t gid, int depth, std::set<DirId>& open) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  mode_t need;
  // One class of bits decides, as in the kernel: for uid 1000, a file of that user with mode 0466
  // fails for lack of S_IWUSR, although group and others may write.
  if (st.st_uid == uid)
    need = S_IRUSR | S_IWUSR;
  else if (st.st_gid == gid)
    need = S_IRGRP | S_IWGRP;
  else
    need = S_IROTH | S_IWOTH;
  if ((st.st_mode & need) != need) return false;
  // At depth 0 a directory's own bits are still tested, but its entries are not read. With depth 1
  // the start and its direct entries are tested.
  if (!S_ISDIR(st.st_mode) || depth <= 0) return true;
  // A link back to a directory being tested would only repeat the test.
  DirId id{st.st_dev, st.st_ino};
  if (!open.insert(id).second) return true;
  bool ok = true;
  for (const std::string& name : sys::entriesOf(path))
    if (!readWrite(path + "/" + name, uid, gid, depth - 1, open)) {
      ok = false;
      break;
    }
  // Taken out on the way up, so the set holds just the directories between the start and the
  // current one.
  open.erase(id);
  return ok;
}

bool isOwned(const std::string& path, uid_t uid, int level) {
  struct stat st {};
  // At levels 0 and 1 a link is judged by its target, from level 2 on by itself. For lstat() a
  // link is no directory, so the descent stops there: a link in the start directory that points
  // back to it costs one more round and no endless walk.
  int rc = level <= 1 ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0 || st.st_uid != uid) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  for (const std::string& name : sys::entriesOf(path))
    if (!isOwned(path + "/" + name, uid, level + 1)) return false;
  return true;
}

// The text after the first occurrence of marker, up to the next blank.
std::optional<std::string> wordAfter(const std::string& line, const char* marker) {
  size_t pos = line.find(marker);
  if (pos == std::string::npos) return std::nullopt;
  pos += std::string_view(marker).size();
  size_t end = line.find_first_of(" \t", pos);
  // For the marker "version " and the text "version 1.31.2; written" the cut at the blank gives
  // "1.31.2;", and the loop below drops the semicolon. Without a blank the word runs to the end of
  // the line.
  std::string word = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  while (!word.empty() && (word.back() == ';' || word.back() == ',')) word.pop_back();
  if (word.empty()) return std::nullopt;
  return word;
}

}  // namespace

ConfigChecks::Output ConfigChecks::runTool(const String& path, const std::vector<std::string>& args, int timeoutSeconds,
                                           bool toLog) {
  Output out;
  Process p(path);
  // Passed through "%s" so that a percent sign in an argument is not read as a format directive.
  for (const std::string& a : args) p.addArg("%s", a.c_str());
  if (toLog) p.setOutputLog(nullptr);
  try {
    p.start();
  } catch (const Exception& e) {
    theLog.write(2, String::tmp + "Cannot start " + path + ": " + e.message);
    // Still has no lines and result -1, which is how callers notice a program that did not start.
    return out;
  }
  try {
    while (const char* line = p.readLine(timeoutSeconds)) out.lines.emplace_back(line);
  } catch (const Exception&) {
    throw Exception(String::tmp + path + " did not answer within " + timeoutSeconds + " seconds");
  }
  out.result = p.getResult();
  return out;
}

void ConfigChecks::logSystem(Config& cfg) {
  struct Run {
    String path;
    std::vector<std::string> args;
  };
  // rpm is missing on most systems; the run then just fails.
  for (const Run& r : {Run{"/bin/uname", {"-a"}}, Run{"/bin/rpm", {"-q", "ardentis"}},
                       Run{cfg.getActiveValue(key::cdrecordInternalPath), {"-version"}},
                       Run{cfg.getActiveValue(key::mkisofsInternalPath), {"-version"}}}) {
    // A nonzero result is just logged, but a tool that stays silent for 60 seconds still throws
    // out of this function and ends the loop.
    Output out = runTool(r.path, r.args, 60, true);
    if (out.result != 0) theLog.write(2, String::tmp + r.path + ": result " + out.result);
  }
}

void ConfigChecks::serviceAccount(Config& cfg) {
  // Does not switch the account but finds out whether that has happened: both effective ids must
  // match.
  if (::geteuid() == cfg.userId() && ::getegid() == cfg.groupId()) return;
  throw Exception(String::tmp + "Cannot set user \"" + cfg.userName() + "\" and group \"" + cfg.groupName() + "\"",
                  "Restart ARDserver as root by [/etc/init.d/ARDserver restart]");
}

void ConfigChecks::directoriesExist(Config& cfg) {
  for (TextKey item : {key::logDir, key::projectsDir, key::spoolDir}) {
    String path = cfg.getActiveValue(item);
    if (!pathExists(path.str())) throw Exception(String::tmp + item.name + " " + path + " does not exist");
  }
}

void ConfigChecks::presence(Config& cfg, const char* program, int flags) {
  // In simulation the internal copy is not demanded here; run() asks for that of mkisofs
  // separately.
  if (!cfg.getActiveBoolean(key::simulation) && (flags & kInternal)) {
    // For "cdrecord" the key is "cdrecordInternalPath". The temporary string behind c_str() lives
    // to the end of this statement, so the key must not be kept for later use.
    String internal = cfg.getActiveValue(TextKey((std::string(program) + "InternalPath").c_str()));
    sys::Fd fd(sys::openFile(internal.cString(), O_RDONLY));
    if (!fd) throw Exception(String::tmp + "Cannot read the required tool " + internal, errorPage(program));
  }
  String path(withoutTrailingSlash(cfg.getProgramPath(program).str()));
  if (!pathExists(path.str()))
    throw Exception(String::tmp + "The tool " + program + " (" + path + ") does not exist", "/config/tools.html");
  // The mask is 5: cdrecord with flags 3 gives 1 and is tested, growisofs with flags 2 gives 0 and
  // is not.
  if (flags & (kInternal | kRoot)) rootTest(cfg, path);
  theLog.write(2, String::tmp + program + " = " + path);
}

void ConfigChecks::rootTest(Config& cfg, const String& path) {
  struct stat st {};
  if (::stat(path.cString(), &st) != 0) throw Exception(String::tmp + "Cannot find " + path);
  // A service running as root passes its rights on to the tools it starts, so no setuid bit is
  // needed; the file must still exist.
  if (cfg.userId() == 0) return;
  bool groupMayRun = (st.st_mode & S_IXGRP) && st.st_gid == cfg.groupId();
  bool othersMayRun = st.st_mode & S_IXOTH;
  // Mode 4750 with owner root passes if the file's group is the service group. With another group
  // it fails, as others have no execute bit, and 0755 fails for lack of the setuid bit.
  if (st.st_uid == 0 && (st.st_mode & S_ISUID) && (groupMayRun || othersMayRun)) return;
  throw Exception(String::tmp + "Cannot run " + path + " as root", String::tmp + "Try\n<ul>\n<li>run<br>[chown root." +
                                                                       cfg.groupName() + " " + path + "<br>\n" +
                                                                       "chmod 4750 " + path + "]</li></ul>");
}

void ConfigChecks::cdrecord(Config& cfg) {
  String path = cfg.getProgramPath("cdrecord");
  Output out = runTool(path, {"-version"});
  if (out.lines.empty()) throw Exception("Cannot run cdrecord");
  char first[1024];
  char second[1024];
  // Takes the first two words, so "Cdrecord 1.11 (i686)" is stored as "Cdrecord 1.11". The width
  // 1023 leaves one byte of each buffer for the terminating zero.
  if (std::sscanf(out.lines[0].c_str(), "%1023s %1023s", first, second) != 2)
    throw Exception("Cannot get version of cdrecord");
  cfg.setVersion(Config::kCdrecordVersion, String::tmp + first + " " + second);
  theLog.write(3, String(out.lines[0]));
  if (!cfg.getActiveBoolean(key::simulation)) checkForResMgrPatch(cfg, "cdrecord");
  std::string_view a = first;
  std::string_view b = second;
  bool patched = a.find("DVD") != a.npos || a.find("dvd") != a.npos || b.find("dvd") != b.npos;
  if (patched && !cfg.getActiveBoolean(key::tryPatchedCdrecord))
    throw Exception("no original cdrecord", "/config/error/noOriginalCdrecord.html");
  // Tested last, so a patched program that also returns an error is reported as patched, the more
  // specific message.
  if (out.result != 0) throw Exception("Error running \"cdrecord -version\"");
}

void ConfigChecks::checkForResMgrPatch(Config& cfg, const char* program) {
  String path = cfg.getProgramPath(program);
  theLog.write(3, String::tmp + "Config::checkForResMgrPatch " + path);
  // Searches the bytes of the program file instead of running it; one occurrence of the text
  // anywhere is enough. The whole file is held in memory meanwhile.
  std::optional<std::string> bytes = readWholeFile(path.str());
  if (!bytes) throw Exception(String::tmp + "Cannot read " + program + " (" + path + ")", errorPage(program));
  if (bytes->find("resmgr") != std::string::npos)
    throw Exception(String::tmp + program + " with resmgr patch", "/config/error/resmgrPatch.html");
}

// Sets gracetime to 2 if the help text lists the option; otherwise, and when cdrecord prints
// nothing, the item stays as it was. updateConfigFile() leaves gracetime out, so this value does
// not reach the configuration file.
void ConfigChecks::graceTimeProbe(Config& cfg) {
  Output out = runTool(cfg.getProgramPath("cdrecord"), {"-help"});
  for (const std::string& line : out.lines)
    if (line.find("gracetime=#") != std::string::npos)
      cfg.withItem(key::gracetime, [](ConfigItem& item) { item.setFileValueFromText("2"); });
}

void ConfigChecks::growisofsVersion(Config& cfg) {
  const char* hint = "/config/error/dvd+rw-tools.html";
  Output out = runTool(cfg.getProgramPath("growisofs"), {"-version"});
  if (out.lines.empty())
    throw Exception(String::tmp + "Cannot run growisofs (" + cfg.getActiveValue(key::growisofsPath) + ")", hint);
  const std::string& line = out.lines[0];
  std::string version = cfg.version(Config::kDvdToolsVersion).str();
  size_t at = line.find("version ");
  // In the second form, "* growisofs by ..., version 7.1," is cut after "version " to "7.1,",
  // which scans as 7 and 1; the comma is removed at the end. A line in neither form leaves the
  // stored text to be judged.
  if (line.starts_with("growisofs "))
    version = line.substr(10);
  else if (line.find("growisofs by") != std::string::npos && at != std::string::npos)
    version = line.substr(at + 8);
  cfg.setVersion(Config::kDvdToolsVersion, String(version));
  int major = 0;
  int minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) < 2)
    throw Exception("Unexpected output of \"growisofs -version\"", hint);
  // Compared as two integers, not as a decimal: 5.9 is too old because 9 is below 10, while 5.10
  // and 6.0 pass.
  if (major < 5 || (major == 5 && minor < 10))
    throw Exception(String::tmp + "growisofs " + major + "." + minor + " is to old", hint);
  if (size_t comma = version.find(','); comma != std::string::npos)
    cfg.setVersion(Config::kDvdToolsVersion, String(version.substr(0, comma)));
}

void ConfigChecks::testMkisofs(Config& cfg) {
  Output out = runTool(cfg.getProgramPath("mkisofs"), {"-version"});
  const std::string* versionLine = nullptr;
  // Takes the first line that does not mention .mkisofsrc, as mkisofs may name that file before
  // its version. The pointer refers into out.lines, so out must stay unchanged while it is used.
  for (const std::string& line : out.lines)
    if (line.find(".mkisofsrc") == std::string::npos) {
      versionLine = &line;
      break;
    }
  if (!versionLine) throw Exception("Cannot run mkisofs");
  if (out.result != 0) throw Exception("Error running mkisofs -version");
  theLog.write(2, String::tmp + "Config::testMkisofs(): " + *versionLine);
  char name[1024];
  char number[1024];
  if (std::sscanf(versionLine->c_str(), "%1023s %1023s", name, number) != 2)
    throw Exception("Cannot get the version of mkisofs");
  cfg.setEffectiveUTF8(versionLine->find("UTF-8") != std::string::npos);
  cfg.setVersion(Config::kMkisofsVersion, String::tmp + name + " " + number);
}

void ConfigChecks::mpg123Version(Config& cfg) {
  String path = cfg.getActiveValue(key::mpg123Path);
  Output out = runTool(path, {"--longhelp"});
  if (out.lines.empty()) throw Exception(String::tmp + "Cannot run mpg123 (" + path + ")", errorPage("mpg123"));
  std::optional<std::string> version;
  // There is no break: if several lines match, the last word found wins. Without a match the
  // stored version stays and no error is raised.
  for (const std::string& line : out.lines) {
    if (line.starts_with("Version ")) {
      if (auto w = wordAfter(line, "Version ")) version = w;
    } else if (size_t p = line.find_first_not_of(" \t");
               p != std::string::npos && line.compare(p, 8, "version ") == 0) {
      // Today's mpg123 prints "\tversion 1.31.2; written and ...".
      if (auto w = wordAfter(line.substr(p), "version ")) version = w;
    }
  }
  if (version) cfg.setVersion(Config::kMpg123Version, String(*version));
}

void ConfigChecks::ogg123Version(Config& cfg) {
  String path = cfg.getActiveValue(key::ogg123Path);
  Output out = runTool(path, {"--version"});
  if (out.lines.empty()) throw Exception(String::tmp + "Cannot run ogg123 (" + path + ")", errorPage("ogg123"));
  for (const std::string& line : out.lines) {
    char word[1024];
    char rest[1024];
    // The second conversion takes the text up to a colon, blanks included: "ogg123 from
    // vorbis-tools 1.4.2" stores "from vorbis-tools 1.4.2". run() therefore searches the text for
    // "1.0rc" instead of comparing it.
    if (std::sscanf(line.c_str(), "%1023s %1023[^:]", word, rest) == 2) cfg.setVersion(Config::kOgg123Version, rest);
  }
}

void ConfigChecks::soxVersion(Config& cfg) {
  String path = cfg.getActiveValue(key::soxPath);
  Output out = runTool(path, {"-h"});
  if (out.lines.empty()) throw Exception(String::tmp + "Cannot run sox (" + path + ")", errorPage("sox"));
  for (const std::string& line : out.lines) {
    char name[1024];
    char version[1024];
    if (std::sscanf(line.c_str(), "%1023[^:]: Version %1023s", name, version) == 2) {
      cfg.setVersion(Config::kSoxVersion, version);
    } else if (auto w = wordAfter(line, "SoX v")) {
      // Today's sox: "sox:      SoX v14.4.2".
      cfg.setVersion(Config::kSoxVersion, String(*w));
    }
  }
}

void ConfigChecks::rawDevices(Config& cfg) {
  for (const Writer& w : cfg.writers()) {
    std::string device = withoutTrailingSlash(w.rawDevice.str());
    std::string local = platform::path(device);
    if (!pathExists(local)) throw Exception(String::tmp + "The raw device " + device + " does not exist!");
    Process gate(cfg.getActiveValue(key::rootGatePath));
    gate.addArg("-prepareDevice");
    gate.addArg("dev=%s", device.c_str());
    gate.addArg("uid=%d", static_cast<int>(cfg.userId()));
    try {
      gate.run();  // the result does not matter: the access test below decides
    } catch (const Exception& e) {
      theLog.write(2, String::tmp + "ARDrootGate -prepareDevice: " + e.message);
    }
    // access() asks for the real user and group of this process, and comes after the gate so that
    // changes it made to the device count.
    if (::access(local.c_str(), R_OK | W_OK) != 0)
      throw Exception(String::tmp + "Cannot read and/or write the raw device " + device + "!",
                      String::tmp + "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>" +
                          "$ chown " + cfg.userName() + " " + device + "\n$ chmod u+rw " + device +
                          "</pre></td></tr></table>");
  }
}

bool ConfigChecks::readWriteTest(const std::string& path, uid_t uid, gid_t gid, int depth) {
  std::set<DirId> open;
  return readWrite(path, uid, gid, depth, open);
}

bool ConfigChecks::ownershipTest(const std::string& path, uid_t uid, int level) { return isOwned(path, uid, level); }

void ConfigChecks::accessRights(Config& cfg) {
  uid_t uid = cfg.userId();
  gid_t gid = cfg.groupId();
  String user = cfg.userName();
  // Root is not held back by file modes, so these two files are skipped for it, as are projectsDir
  // and spoolDir below. logDir is tested for uid 0 too.
  if (uid != 0) {
    for (auto [what, path] : {std::pair{"accounts", cfg.accountsFile()}, std::pair{"password", cfg.passwordFile()}})
      if (!readWriteTest(path.str(), uid, gid))
        throw Exception(String::tmp + "The user \"" + user + "\" cannot read and/or write the " + what + " \"" + path +
                            "\"",
                        String::tmp + "Try\n<ul>\n<li>run<br>[chown " + user + " " + path + "]</li></ul>");
  }
  auto advice = [&](const char* key, const String& path) {
    return String::tmp + "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">" + key +
           "</a></li>\n<li>run<br>[chown " + user + " " + path + " -R]</li></ul>";
  };
  auto rwDir = [&](TextKey item) {
    const char* key = item.name;
    String path = cfg.getActiveValue(item);
    if (!readWriteTest(path.str(), uid, gid))
      throw Exception(String::tmp + key + " " + path + " is not read and/or writable by the user \"" + user +
                          "\" or a file below it",
                      advice(key, path));
  };
  rwDir(key::logDir);
  if (uid != 0) {
    rwDir(key::projectsDir);
    String spool = cfg.getActiveValue(key::spoolDir);
    // Here ownership is demanded, not just access: a file that the user may write but another user
    // owns is refused.
    if (!ownershipTest(spool.str(), uid))
      throw Exception(String::tmp + "spoolDir " + spool + " is not owned by the user \"" + user +
                          "\" or a file below it",
                      advice("spoolDir", spool));
  }
}

void ConfigChecks::run(Config& cfg) {
  serviceAccount(cfg);
  directoriesExist(cfg);

  if (cfg.getActiveBoolean(key::cdrdao)) presence(cfg, "cdrdao", kInternal | kOwnCopy);
  presence(cfg, "cdrecord", kInternal | kOwnCopy);
  if (cfg.getActiveBoolean(key::DVDSupport)) {
    presence(cfg, "dvd+rw-format", kOwnCopy);
    presence(cfg, "dvd+rw-mediainfo", kPlain);
    presence(cfg, "growisofs", kOwnCopy);
    growisofsVersion(cfg);
  }
  presence(cfg, "mkisofs", kInternal);

  // presence() skips internal copies in simulation, yet mkisofs must still have one, so the same
  // test is made here.
  if (cfg.getActiveBoolean(key::simulation)) {
    String internal = cfg.getActiveValue(key::mkisofsInternalPath);
    sys::Fd fd(sys::openFile(internal.cString(), O_RDONLY));
    if (!fd) throw Exception(String::tmp + "Cannot read the required tool " + internal, errorPage("mkisofs"));
  }

  bool audio = cfg.getActiveBoolean(key::audioCDSupport);
  // MP3 and Ogg decoding count only together with audio CD support; sox is checked just for Ogg.
  bool mp3 = audio && cfg.getActiveBoolean(key::MP3decoding);
  bool ogg = audio && cfg.getActiveBoolean(key::oggDecoding);
  if (mp3) presence(cfg, "mpg123", kPlain);
  if (ogg) {
    presence(cfg, "ogg123", kPlain);
    presence(cfg, "sox", kPlain);
  }
  presence(cfg, "setScheduler", kRoot);
  if (cfg.getActiveBoolean(key::verify)) presence(cfg, "verify", kRoot | kOwnCopy);

  cfg.refreshCachedMembers();
  accessRights(cfg);

  testMkisofs(cfg);
  cdrecord(cfg);
  graceTimeProbe(cfg);
  // Placed before rawDevices(), which walks cfg.writers(). The hook may be null and is then
  // skipped.
  if (Config::WriterDiscovery discover = Config::writerDiscovery()) discover(cfg);
  if (!cfg.getActiveBoolean(key::simulation)) rawDevices(cfg);

  if (mp3) mpg123Version(cfg);
  if (ogg) {
    ogg123Version(cfg);
    String version = cfg.version(Config::kOgg123Version);
    if (version.contains("1.0rc"))
      throw Exception(String::tmp + "ogg123 " + version + " does not work with ardentis. Get 1.0!",
                      errorPage("ogg123"));
    soxVersion(cfg);
  }
}
