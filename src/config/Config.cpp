/*
 * Builds the daemon's configuration and answers questions about it. The constructor locates the
 * files, fills the item table with defaults, resolves the service account, reads the files and
 * last makes sure an administrator password exists; later steps use what earlier ones stored. The
 * table stays sorted by name without regard to case, so that lookups can halve it, and accessors
 * copy values out under mutex_. load() installs a finished object, which config() then hands out.
 * A count of open connections decides whether a requested reload runs at once or waits for the
 * last close.
 */
#include "config/Config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/KeptAlive.h"
#include "config/ConfigFileReader.h"
#include "config/Password.h"
#include "config/ReloadGate.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/StopRequest.h"
#include "core/Sys.h"

#ifndef ARD_PLACEHOLDER_PASSWORD
#define ARD_PLACEHOLDER_PASSWORD "ardentis"
#endif
// Where the build installs the companion programs, the internal tool
// copies and the web content (the defaults of BINDIR, TOOLSDIR, HTTPDIR).
#ifndef ARD_DEFAULT_BINDIR
#define ARD_DEFAULT_BINDIR "/usr/bin"
#endif
#ifndef ARD_DEFAULT_TOOLSDIR
#define ARD_DEFAULT_TOOLSDIR "/var/ARDserver/bin"
#endif
#ifndef ARD_DEFAULT_HTTPDIR
#define ARD_DEFAULT_HTTPDIR "/var/ARDserver/http"
#endif

namespace {

// Far above the fixed items and 20 writers with eight media each; beyond it
// a runaway file could only grow the table without purpose.
constexpr size_t kMaxItems = 1000;

Mutex loadMutex;
// Kept outside Config, so a discovery installed once stays in force when load() replaces the
// object. Null means none is installed.
std::atomic<Config::WriterDiscovery> discovery{nullptr};
// Configurations replaced by a later load stay alive: a thread may still
// hold the reference it got from config().
constinit KeptAlive<Config> configs;

String errorIn(const char* name, const char* what) { return String::tmp + name + what; }

// Empty fields are kept and the result has at least one element: "a::c" gives "a", "", "c", a
// final colon adds an empty last field, and an empty line gives one empty field. nameOf relies on
// this when it takes field 0 unchecked.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fields;
}

// The first line of an /etc file whose field `match` equals value.
std::optional<std::vector<std::string>> findEntry(const char* file, size_t match, const std::string& value) {
  std::optional<std::string> text = readWholeFile(platform::path(file));
  // An unreadable file and a missing entry look the same to the callers: both end as "unknown".
  if (!text) return std::nullopt;
  for (const std::string& piece : ConfigFileReader::pieces(*text)) {
    std::string line = piece;
    // A newline left in place would become part of the last field and spoil a comparison with it.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> fields = fieldsOf(line);
    if (fields.size() > match && fields[match] == value) return fields;
  }
  return std::nullopt;
}

// Field 0 is the name and field 2 the number in both passwd and group, so "www:x:33:" gives 33. A
// null name is searched as the empty text; an empty line would match that, and the test for three
// fields turns it into the unknown error instead of reading past the end.
int32_t idOf(const char* file, const char* name, const char* unknown) {
  auto fields = findEntry(file, 0, name ? name : "");
  if (!fields || fields->size() < 3) throw Exception(String::tmp + unknown + (name ? name : ""));
  return parseInteger((*fields)[2].c_str());
}

// The number is compared as decimal text, so an entry written with leading zeros does not match.
// An unknown id comes back as its own digits, which gives callers a printable name in either case.
String nameOf(const char* file, int32_t id) {
  auto fields = findEntry(file, 2, std::to_string(id));
  if (!fields) return String(std::to_string(id));
  return String((*fields)[0]);
}

}  // namespace

// --- construction -----------------------------------------------------------

Config::Config(const String& fileName) {
  // No lock is needed here, as no other thread can know this object yet. The remaining version
  // texts stay empty until setVersion.
  versions_[kCdrecordVersion] = "cdrecord";
  versions_[kMkisofsVersion] = "mkisofs";
  // The order matters: registerItems builds default paths from configDir(), and
  // ensureAdminPassword needs the password path and the ids of the service account. An exception
  // from these first three steps leaves the constructor and reaches load(), unlike one from
  // readFiles, which becomes the error status of a usable object.
  locateFiles(fileName);
  registerItems();
  resolveServiceAccount();
  try {
    readFiles();
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Config: " + e.message);
    setError(100, e.message, e.detail);
  }
  ensureAdminPassword();
}

Config::~Config() = default;

Config& Config::load(const String& fileName) {
  MutexLock lock(loadMutex);
  try {
    // The new object is complete before install is called, so a constructor that throws leaves the
    // current configuration in place. The handler then returns that one; only when there is none,
    // at the first load, does the exception reach the caller.
    return configs.install(std::make_unique<Config>(fileName));
  } catch (const Exception& e) {
    std::printf("Config::load(): %s\n", e.message.cString());
    std::fflush(stdout);
    if (Config* old = configs.current()) return *old;
    throw;
  }
}

Config& config() {
  Config* c = configs.current();
  if (!c) throw Exception("configuration not loaded");
  return *c;
}

bool configLoaded() { return configs.current() != nullptr; }

String mailProgram() { return Config::envOrDefault("ARDENTIS_MAIL_PROGRAM", "/usr/bin/mail"); }

Config::Locations Config::locate(const char* envValue, const String& fileName) {
  std::string dir = "/etc/ARDserver";
  std::string file = dir + "/config";
  if (envValue && *envValue) {  // an empty variable counts as unset, as for the tools
    file = envValue;
    size_t slash = file.rfind('/');
    dir = (slash == std::string::npos || slash == 0) ? "/" : file.substr(0, slash);
  }
  if (!fileName.isEmpty()) {
    // The file named on the command line brings its directory along: the
    // daemon's other files (accounts, greeting, password) live beside it,
    // not in a default directory that may not even exist.
    file = withoutTrailingSlash(fileName.str());
    size_t slash = file.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  }
  return {String(withoutTrailingSlash(dir)), String(withoutTrailingSlash(file))};
}

void Config::locateFiles(const String& fileName) {
  Locations where = locate(std::getenv("ARDserverConfig"), fileName);
  std::string dir = where.dir.str();
  // The root directory gets its own case, since "/" plus "/accounts" would start with two slashes.
  // The lambda runs while mutex_ is held and therefore uses the local dir; configDir() would take
  // the same mutex again.
  auto below = [&](const char* name) {
    return String(withoutTrailingSlash(dir == "/" ? "/" + std::string(name) : dir + "/" + name));
  };
  MutexLock lock(mutex_);
  configDir_ = where.dir;
  configFile_ = where.file;
  accountsFile_ = below("accounts");
  greetingFile_ = below("greeting");
  waitForCDFile_ = below("waitForCD");
  passwordFile_ = below("password");
}

void Config::registerItems() {
  auto boolean = [&](BoolKey key, bool value) { addItem(std::make_unique<ConfigItem>(key.name, Boolean(value))); };
  auto integer = [&](IntKey key, int32_t value) { addItem(std::make_unique<ConfigItem>(key.name, Integer(value))); };
  auto text = [&](TextKey key, const String& value) { addItem(std::make_unique<ConfigItem>(key.name, value)); };
  // The names the defaults use (config/ConfigKeys.h).
  [[maybe_unused]] auto bin = [](const char* file) { return defaultToolPath("BINDIR", ARD_DEFAULT_BINDIR, file); };
  [[maybe_unused]] auto tools = [](const char* file) {
    return defaultToolPath("TOOLSDIR", ARD_DEFAULT_TOOLSDIR, file);
  };
  std::string dir = configDir().str();
  [[maybe_unused]] auto inConfigDir = [&](const char* file) { return String((dir == "/" ? "" : dir) + "/" + file); };

// The item list calls one of these macros per item. The name argument goes unused, as the item
// takes its name from the key, and each value expression is evaluated here, so environment
// variables are read anew for each Config. The order of the list is free because addItem sorts; a
// name listed twice makes addItem throw.
#define ARD_REGISTER_BOOLEAN(id, name, value) boolean(key::id, value);
#define ARD_REGISTER_INTEGER(id, name, value) integer(key::id, value);
#define ARD_REGISTER_TEXT(id, name, value) text(key::id, value);
  ARD_CONFIG_ITEMS(ARD_REGISTER_BOOLEAN, ARD_REGISTER_INTEGER, ARD_REGISTER_TEXT)
#undef ARD_REGISTER_BOOLEAN
#undef ARD_REGISTER_INTEGER
#undef ARD_REGISTER_TEXT
}

// Group and user are looked up independently, so one can fall back to id 0 while the other is
// found. The lookups read files and are finished before mutex_ is taken for the four assignments.
void Config::resolveServiceAccount() {
  String groupName = "ardserve";
  gid_t gid = 0;
  try {
    gid = static_cast<gid_t>(groupIdOf(groupName.cString()));
  } catch (const Exception&) {
    gid = 0;
    groupName = groupNameOf(0);
  }
  String userName = "ardserve";
  uid_t uid = 0;
  try {
    uid = static_cast<uid_t>(userIdOf(userName.cString()));
  } catch (const Exception&) {
    uid = 0;
    userName = userNameOf(0);
  }
  MutexLock lock(mutex_);
  groupName_ = groupName;
  groupId_ = gid;
  userName_ = userName;
  userId_ = uid;
}

void Config::ensureAdminPassword() {
  // A missing or unreadable file also reads as the placeholder, so both that case and a file
  // holding the placeholder lead to a new password. Any other text is left as it is.
  if (!readAdminPassword().equals(placeholderPassword())) return;
  // Eight capitals from the kernel's random source; bytes of 234 and above
  // are dropped so that every letter is equally likely.
  std::string password;
  while (password.size() < 8) {
    unsigned char bytes[32];
    ssize_t n = sys::retry([&] { return ::getrandom(bytes, sizeof bytes, 0); });
    if (n <= 0) break;
    // 234 is 9 times 26, so each letter comes from nine byte values: 0 gives A and 233 gives Z.
    // With 234 to 255 let in, A to V would have ten each. If too many of the 32 bytes are dropped,
    // the outer loop fetches more.
    for (ssize_t i = 0; i < n && password.size() < 8; ++i)
      if (bytes[i] < 234) password += static_cast<char>('A' + bytes[i] % 26);
  }
  // A failed getrandom ends the loop early with too few letters. Such a short text is not written,
  // and the next construction tries again because the condition at the top still holds.
  if (password.size() < 8) {
    theLog.write(1, "Config: no random source for the administrator password");
    return;
  }
  try {
    // Clear text on purpose: the administrator reads it from the 0600
    // file; the first change through the pages replaces it by a hash.
    writePasswordFile(String(password));
    theLog.write(1, String::tmp + "A new administrator password was written to " + passwordFile());
  } catch (const Exception& e) {
    theLog.write(1, String::tmp + "Config: " + e.message);
    // If readFiles already set an error of level 100, setError keeps that one and this failure
    // shows only in the log.
    setError(100, e.message, e.detail);
  }
}

// --- items --------------------------------------------------------------------

int Config::findItemLocked(const char* name) const {
  int low = 0;
  int high = static_cast<int>(items_.size()) - 1;
  while (high >= low) {
    int mid = (low + high) / 2;
    int c = ::strcasecmp(items_[static_cast<size_t>(mid)]->name.cString(), name ? name : "");
    if (c > 0)
      high = mid - 1;
    else if (c < 0)
      low = mid + 1;
    else
      return mid;
  }
  return -1;
}

// Throws instead of returning -1, so callers may use the result as an index without a test, as
// long as they keep the lock.
int Config::getItemLocked(const char* name) const {
  int index = findItemLocked(name);
  if (index < 0) throw Exception(errorIn(name, " does not exist"));
  return index;
}

// The index can be out of date once the lock is released, because an insertion further up moves
// the item. Code that goes on to touch the item must search and access it under one lock, as
// withItem does.
int Config::findItem(const char* name) const {
  MutexLock lock(mutex_);
  return findItemLocked(name);
}

int Config::getItem(const char* name) const {
  MutexLock lock(mutex_);
  return getItemLocked(name);
}

int Config::addItem(std::unique_ptr<ConfigItem> item) {
  if (!item) throw Exception("addItem: no item");
  MutexLock lock(mutex_);
  // The test and the insertion share one lock, so two threads cannot both add the same name. Names
  // that differ only in case count as the same.
  if (findItemLocked(item->name.cString()) >= 0) throw Exception(String::tmp + item->name + " already exists");
  if (items_.size() >= kMaxItems) throw Exception(String::tmp + item->name + ": too many configuration items");
  // Finds the first item that sorts after the new one: "debug" added to "alpha" and "logLevel"
  // stops at position 1. Inserting anywhere else would break the search in findItemLocked.
  size_t position = 0;
  while (position < items_.size() && ::strcasecmp(items_[position]->name.cString(), item->name.cString()) <= 0)
    ++position;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  return static_cast<int>(position);
}

int Config::itemCount() const {
  MutexLock lock(mutex_);
  return static_cast<int>(items_.size());
}

bool Config::getActiveBoolean(BoolKey key) const {
  MutexLock lock(mutex_);
  // The reference points into the table and holds only under the lock. The type test must come
  // before the static_cast, which checks nothing itself, since a key is no more than a name and
  // may belong to an item of another type.
  const Object& value = *items_[static_cast<size_t>(getItemLocked(key.name))]->activeValue;
  if (!value.instanceOf("Boolean")) throw Exception("invalid item in getActiveBoolean");
  return static_cast<const Boolean&>(value).value;
}

int32_t Config::getActiveInt(IntKey key) const {
  MutexLock lock(mutex_);
  const Object& value = *items_[static_cast<size_t>(getItemLocked(key.name))]->activeValue;
  if (!value.instanceOf("Integer")) throw Exception("invalid item in getActiveInt");
  return static_cast<const Integer&>(value).value;
}

String Config::getActiveValue(TextKey key) const {
  MutexLock lock(mutex_);
  const Object& value = *items_[static_cast<size_t>(getItemLocked(key.name))]->activeValue;
  if (!value.instanceOf("String")) throw Exception("invalid item in getActiveValue");
  // The copy for the caller is made before the lock is released, as locals are destroyed after the
  // return value is built.
  return static_cast<const String&>(value);
}

// "mkisofs" is tested first, so simulation does not affect it. In simulation "cdrecord" gives
// "cdrecordSimulationPath" if that item exists, else "cdrecordPath"; otherwise it gives
// "cdrecordInternalPath", while a program such as "sox" gives "soxPath". The calls lock mutex_ one
// by one, so the caller must not hold it.
String Config::getProgramPath(const char* program) const {
  std::string name = program ? program : "";
  std::string item;
  if (name == "mkisofs") {
    item = "mkisofsInternalPath";
  } else if (getActiveBoolean(key::simulation)) {
    item = findItem((name + "SimulationPath").c_str()) >= 0 ? name + "SimulationPath" : name + "Path";
  } else {
    item = (name == "cdrdao" || name == "cdrecord") ? name + "InternalPath" : name + "Path";
  }
  return getActiveValue(TextKey(item.c_str()));
}

// Search and insertion happen under one lock, so threads asking for the same new name end up with
// one item and one value. That is why the insertion is written out here: addItem would take the
// mutex again. For an existing item the value passed in is ignored.
int32_t Config::ensureIntegerItem(const char* name, int32_t value) {
  MutexLock lock(mutex_);
  int index = findItemLocked(name);
  if (index >= 0) {
    const Object& active = *items_[static_cast<size_t>(index)]->activeValue;
    if (!active.instanceOf("Integer")) throw Exception(errorIn(name, " already exists"));
    return static_cast<const Integer&>(active).value;
  }
  if (items_.size() >= kMaxItems) throw Exception(errorIn(name, ": too many configuration items"));
  auto item = std::make_unique<ConfigItem>(name, Integer(value));
  size_t position = 0;
  while (position < items_.size() && ::strcasecmp(items_[position]->name.cString(), name) <= 0) ++position;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  return value;
}

// A variable set to the empty text counts as set and gives an empty result, other than in
// locate().
String Config::envOrDefault(const char* variable, const char* fallback) {
  const char* value = variable ? std::getenv(variable) : nullptr;
  return String(value ? value : (fallback ? fallback : ""));
}

String Config::defaultToolPath(const char* variable, const char* dir, const char* file) {
  std::string path = withoutTrailingSlash(envOrDefault(variable, dir).str() + "/" + file);
  // Only BINDIR has the fallback, tried in the order listed. A file found nowhere gives the first
  // path back, so the result is no proof that the program exists.
  if (variable && std::string_view(variable) == "BINDIR" && !pathExists(path)) {
    for (const char* other : {"/usr/bin", "/usr/local/bin"}) {
      std::string candidate = std::string(other) + "/" + file;
      if (pathExists(candidate)) return String(candidate);
    }
  }
  return String(path);
}

// --- files, members, cached values ------------------------------------------------

String Config::configDir() const {
  MutexLock lock(mutex_);
  return configDir_;
}
String Config::configFile() const {
  MutexLock lock(mutex_);
  return configFile_;
}
String Config::accountsFile() const {
  MutexLock lock(mutex_);
  return accountsFile_;
}
String Config::greetingFile() const {
  MutexLock lock(mutex_);
  return greetingFile_;
}
String Config::waitForCDFile() const {
  MutexLock lock(mutex_);
  return waitForCDFile_;
}
String Config::passwordFile() const {
  MutexLock lock(mutex_);
  return passwordFile_;
}
String Config::userName() const {
  MutexLock lock(mutex_);
  return userName_;
}
uid_t Config::userId() const {
  MutexLock lock(mutex_);
  return userId_;
}
String Config::groupName() const {
  MutexLock lock(mutex_);
  return groupName_;
}
gid_t Config::groupId() const {
  MutexLock lock(mutex_);
  return groupId_;
}
String Config::organization() const {
  MutexLock lock(mutex_);
  return organization_;
}
std::optional<String> Config::eMailOnError() const {
  MutexLock lock(mutex_);
  return eMailOnError_;
}
String Config::debug() const {
  MutexLock lock(mutex_);
  return debug_;
}

// Copies table values into members that can be read without a search; a changed item shows there
// only after this has run. Each getActive call takes mutex_, so the caller must not hold it.
void Config::refreshCachedMembers() {
  int level = getActiveInt(key::logLevel);
  bool support = getActiveBoolean(key::supportForm);
  String channels = getActiveValue(key::debug);
  String logDir = getActiveValue(key::logDir);
  logLevel_ = level;
  supportForm_ = support;
  maxMBytesInSpoolDir_ = getActiveInt(key::maxMBytesInSpoolDir);
  maxMBytesPerSession_ = getActiveInt(key::maxMBytesPerSession);
  reservedMBytes_ = getActiveInt(key::reservedMBytes);
  {
    // The atomics need no lock, but the String does. The block ends before the log is configured,
    // so mutex_ is not held during those calls.
    MutexLock lock(mutex_);
    debug_ = channels;
  }
  theLog.configure(level, support, channels.str());
  theLog.setDirectory(logDir.str());
}

// --- connections and the reload arbitration -----------------------------------------

void Config::reloadOrDefer() {
  RecursiveLock lock(reloadMutex_);
  if (openConnections_.load() > 0) {
    reloadPending_ = true;
    return;
  }
  // Lives until the function returns and so covers the rebuild hook as well as the reload.
  ReloadGate::Running running(reloadGate());
  bool ok = reload();
  // Cleared whether or not the checks passed, so a failed reload is not repeated by the next
  // closing connection. The hook runs only after success, which keeps the queues and the store
  // from being rebuilt on a configuration that failed.
  reloadPending_ = false;
  if (ok && rebuildHook_) rebuildHook_();
}

void Config::connectionOpened() { ++openConnections_; }

// The decrement stands first in the condition, so it happens whatever the other tests say. With
// two connections open, the first close leaves 1 and does nothing more; the second reaches 0 and
// runs a pending reload. reloadOrDefer looks at the count again, so a connection opened in between
// keeps the reload pending until its own close.
void Config::connectionClosed() {
  // A stopping daemon reloads nothing: the drive scan would only hold up
  // its end (the saved file is read at the next start).
  if (--openConnections_ <= 0 && reloadPending_.load() && !StopRequest::requested()) reloadOrDefer();
}

void Config::setWriterDiscovery(WriterDiscovery discover) { discovery.store(discover); }

Config::WriterDiscovery Config::writerDiscovery() { return discovery.load(); }

void Config::setRebuildHook(void (*hook)()) {
  // The mutex of the reload makes this wait for one running in another thread, so the hook does
  // not change halfway through it.
  RecursiveLock lock(reloadMutex_);
  rebuildHook_ = hook;
}

// --- error status ---------------------------------------------------------------------

Config::ErrorStatus Config::error() const {
  MutexLock lock(errorMutex_);
  return error_;
}

int Config::errorLevel() const {
  MutexLock lock(errorMutex_);
  return error_.level;
}

void Config::setError(int level, const String& text, const String& hint) {
  MutexLock lock(errorMutex_);
  // The most serious error wins, and among equals the first: 95 after 100 is dropped, 100 after 95
  // replaces it, and a second 100 changes nothing. A lesser error can show only after clearError.
  if (level <= error_.level) return;
  error_.text = text;
  error_.hint = hint;
  error_.level = level;
}

void Config::clearError() {
  MutexLock lock(errorMutex_);
  error_ = ErrorStatus{};
}

// --- users and groups -------------------------------------------------------------------

int32_t Config::userIdOf(const char* name) { return idOf("/etc/passwd", name, "Unknown user: "); }
int32_t Config::groupIdOf(const char* name) { return idOf("/etc/group", name, "Unknown group: "); }
String Config::userNameOf(int32_t id) { return nameOf("/etc/passwd", id); }
String Config::groupNameOf(int32_t id) { return nameOf("/etc/group", id); }

// --- writers ------------------------------------------------------------------------------

std::vector<Writer> Config::writers() const {
  MutexLock lock(mutex_);
  return writers_;
}

int Config::writerCount() const {
  MutexLock lock(mutex_);
  return static_cast<int>(writers_.size());
}

Writer Config::writer(int index) const {
  MutexLock lock(mutex_);
  // The list may shrink between a caller's writerCount() and this call; the empty record covers
  // that case.
  if (index < 0 || static_cast<size_t>(index) >= writers_.size()) return Writer{};
  return writers_[static_cast<size_t>(index)];
}

void Config::setWriters(std::vector<Writer> writers) {
  // Cut before the speeds are compared, so a dropped writer has no say in maxSpeed_. Speeds of 16
  // and 48 give 48; no writers, or only zero speeds, give 8.
  if (writers.size() > static_cast<size_t>(kMaxWriters)) writers.resize(kMaxWriters);
  int fastest = 0;
  for (const Writer& w : writers)
    for (int m = kCDR; m < kMediumCount; ++m) fastest = std::max(fastest, w.speed[static_cast<size_t>(m)]);
  MutexLock lock(mutex_);
  writers_ = std::move(writers);
  maxSpeed_ = fastest > 0 ? fastest : 8;
}

String Config::supportedMedia() const {
  std::string list;
  for (const Writer& w : writers())
    for (int m : {kDVDR, kDVDRW, kDVDPlusR, kDVDPlusRW})
      if (w.speed[static_cast<size_t>(m)] != 0) {
        // Each medium once, however many writers write it.
        std::string name = std::string(kMediumNames[static_cast<size_t>(m)]) + " ";
        // The spaces on both sides make this a search for whole names: without them "DVD-R" would
        // be found inside "DVD-RW" and left out. Names appear in the order of the first writer
        // that has them.
        if ((" " + list).find(" " + name) == std::string::npos) list += name;
      }
  // Removes the last separator; pop_back on an empty string would be undefined.
  if (!list.empty()) list.pop_back();
  theLog.write(5, String::tmp + "getSupportedMedia(): <" + list + ">");
  return String(list);
}

// --- version texts ---------------------------------------------------------------------------

String Config::version(Tool tool) const {
  MutexLock lock(mutex_);
  if (tool < 0 || tool >= kToolCount) return String();
  return versions_[tool];
}

void Config::setVersion(Tool tool, const String& text) {
  MutexLock lock(mutex_);
  if (tool >= 0 && tool < kToolCount) versions_[tool] = text;
}

// --- administrator password ------------------------------------------------------------------

const char* Config::placeholderPassword() { return ARD_PLACEHOLDER_PASSWORD; }

String Config::readAdminPassword() const {
  std::optional<std::string> text = readWholeFile(passwordFile().str());
  if (!text) return placeholderPassword();
  // Stops at the first control character, so "abc" with a newline reads as "abc". The cast keeps
  // bytes from 128 up: where char is signed, 0xC3 would be -61 instead of 195 and end the text.
  size_t end = 0;
  while (end < text->size() && static_cast<unsigned char>((*text)[end]) >= 32) ++end;
  return String(text->substr(0, end));
}

void Config::writePasswordFile(const String& text) {
  String path = passwordFile();
  // Through a new file and a rename: a write that fails half-way must not
  // leave an empty or cut password behind, which would open the pages to
  // anyone. In place only where the directory does not let us make a file.
  FileOwner owner{userId(), groupId()};
  // Only kNoNewFile goes on to the code below. kFailed throws at once, because the open below
  // empties the existing file and would give up a password that is still intact.
  switch (replaceFileAs(path.str(), text.str(), 0600, &owner)) {
    case Replaced::kDone: return;
    case Replaced::kFailed: throw Exception(String::tmp + "Cannot write password to " + path);
    case Replaced::kNoNewFile: break;
  }
  sys::Fd fd(sys::openFile(path.cString(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!fd) throw Exception(String::tmp + "Cannot write password to " + path);
  // An existing file keeps its mode through O_CREAT; a password file is 0600.
  ::fchmod(fd.get(), 0600);
  if (!sys::writeAll(fd.get(), text.cString(), static_cast<size_t>(text.length())))
    throw Exception(String::tmp + "Cannot write password to " + path);
  // Not as root: the service user writes its own file, and keeps it.
  (void)sys::changeOwner(fd.get(), userId(), groupId());
}

void Config::setAdminPassword(const String& password) {
  // The hash is made before the file is touched, so a refusal leaves the old password valid. The
  // parameter shares its name with the namespace; before "::" the compiler ignores variables, so
  // the call finds the namespace.
  std::optional<String> hash = password::hash(password);
  if (!hash) throw Exception(String::tmp + "Cannot write password to " + passwordFile() + " (no crypt method)");
  writePasswordFile(*hash);
}

// The file is read at each call, so a new password counts from the next check without a reload.
bool Config::checkAdminPassword(const String& text) const { return password::verify(text, readAdminPassword()); }
