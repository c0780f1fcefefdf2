// The one configuration object of the daemon: the item table with its
// defaults, the configuration files, the members that are not items, the
// error status, the writer list and the tool version texts.
//
// Threads: connection, worker, web and status threads read items while a
// reload (run only while no protocol connection is open) or a configuration
// post writes them. Every accessor therefore takes the table's lock for a
// moment and returns copies; nobody keeps a pointer into the table.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "config/ConfigItem.h"
#include "config/ConfigKeys.h"
#include "config/Writer.h"
#include "core/Mutex.h"
#include "core/String.h"

class Config {
 public:
  // Locates the files (fileName empty: the default or $ARDserverConfig),
  // registers every item, resolves the service user and group, creates
  // missing files and reads the main and the root file. Problems become the
  // error status; only programming errors throw.
  explicit Config(const String& fileName);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Builds the process-wide configuration (replacing an earlier one) and
  // returns it. Exceptions are printed as "Config::load(): " + message.
  static Config& load(const String& fileName);

  // --- items -------------------------------------------------------------
  int findItem(const char* name) const;           // -1 when unknown
  int getItem(const char* name) const;            // throws name + " does not exist"
  int addItem(std::unique_ptr<ConfigItem> item);  // throws name + " already exists"
  int itemCount() const;
  // The active value of an item, by its key (config/ConfigKeys.h). Throws
  // name + " does not exist" for an unknown item.
  bool getActiveBoolean(BoolKey key) const;
  int32_t getActiveInt(IntKey key) const;
  String getActiveValue(TextKey key) const;
  // The path item that names the program (simulation and internal variants).
  String getProgramPath(const char* program) const;
  // The environment variable's value, or fallback when it is not set.
  static String envOrDefault(const char* variable, const char* fallback);
  // $variable (or dir) + "/" + file, trailing "/" removed; for BINDIR a
  // missing file is looked for in /usr/bin and /usr/local/bin as well.
  static String defaultToolPath(const char* variable, const char* dir, const char* file);
  // Adds an Integer item "device...." with all four values = value, unless
  // it exists; returns its active value (throws when it is not an Integer).
  int32_t ensureIntegerItem(const char* name, int32_t value);

  // Runs f(item) for the item under the table lock (f must not call back
  // into the Config). Throws name + " does not exist" when unknown.
  template <typename F>
  auto withItem(ConfigKey key, F&& f) const {
    MutexLock lock(mutex_);
    return f(*items_[static_cast<size_t>(getItemLocked(key.name))]);
  }
  template <typename F>
  auto withItem(ConfigKey key, F&& f) {
    MutexLock lock(mutex_);
    return f(*items_[static_cast<size_t>(getItemLocked(key.name))]);
  }
  // Runs f(item) for every item in table order, under the lock.
  template <typename F>
  void forEachItem(F&& f) const {
    MutexLock lock(mutex_);
    for (const auto& item : items_) f(*item);
  }
  template <typename F>
  void forEachItem(F&& f) {
    MutexLock lock(mutex_);
    for (auto& item : items_) f(*item);
  }

  // --- files and paths -----------------------------------------------------
  // Where the files are: fileName, else $ARDserverConfig (envValue, may be
  // null), else "/etc/ARDserver/config". The directory is the part of
  // fileName before its last "/" ("." when there is none, "/" when it is
  // the first character); without fileName the part before the last "/"
  // of $ARDserverConfig ("/" when there is none or it is the first
  // character), else "/etc/ARDserver".
  struct Locations {
    String dir;
    String file;
  };
  static Locations locate(const char* envValue, const String& fileName);
  String configDir() const;
  String configFile() const;
  String rootConfigFile() const { return configFile() + "-root"; }
  String accountsFile() const;
  String greetingFile() const;
  String waitForCDFile() const;
  String passwordFile() const;

  // Re-reads the files (as the constructor does).
  void readFiles();
  // Re-reads and checks the installation (tools, directories, drives);
  // false when a check failed (it is then the configuration error).
  bool reload();
  // Reloads now when no protocol connection is open, else marks the
  // reload pending; the last closing connection then runs it.
  void reloadOrDefer();
  bool reloadPending() const { return reloadPending_.load(); }
  // Called by connections as they open and close; the close of the last
  // one runs a pending reload.
  void connectionOpened();
  void connectionClosed();
  int openConnections() const { return openConnections_.load(); }
  // After a successful reload the writer queues and the store are rebuilt
  // through this hook (installed by the daemon's start-up).
  void setRebuildHook(void (*hook)());
  // The drive discovery that a reload runs among its checks (it fills the
  // writer list). One for the whole process, installed by the daemon's
  // start-up; without one a reload keeps the writers it has.
  using WriterDiscovery = void (*)(Config& config);
  static void setWriterDiscovery(WriterDiscovery discover);
  static WriterDiscovery writerDiscovery();

  // --- error status ---------------------------------------------------------
  struct ErrorStatus {
    String text;
    String hint;
    int level = 0;  // 0 none, 95 reload pending, 100 configuration error
  };
  ErrorStatus error() const;
  int errorLevel() const;
  void setError(int level, const String& text, const String& hint);
  void clearError();

  // --- members that are not items (from the files only) ----------------------
  String userName() const;
  uid_t userId() const;
  String groupName() const;
  gid_t groupId() const;
  String organization() const;
  std::optional<String> eMailOnError() const;
  bool imageOnTheFly() const { return imageOnTheFly_.load(); }
  bool laser() const { return laser_.load(); }
  bool removeSessions() const { return removeSessions_.load(); }
  int maxCopies() const { return maxCopies_.load(); }
  // The highest writing speed among the writers (8 before any is known).
  int maxSpeed() const { return maxSpeed_.load(); }
  int statusPortNo() const { return statusPortNo_.load(); }
  int waitForCD() const { return waitForCD_.load(); }
  bool effectiveUTF8() const { return effectiveUTF8_.load(); }
  void setEffectiveUTF8(bool on) { effectiveUTF8_ = on; }

  // Cached active values, refreshed after every read and reload.
  int logLevel() const { return logLevel_.load(); }
  bool supportForm() const { return supportForm_.load(); }
  String debug() const;
  int maxMBytesInSpoolDir() const { return maxMBytesInSpoolDir_.load(); }
  int maxMBytesPerSession() const { return maxMBytesPerSession_.load(); }
  int reservedMBytes() const { return reservedMBytes_.load(); }

  // --- user and group lookup (through /etc/passwd and /etc/group) -------------
  static int32_t userIdOf(const char* name);   // throws "Unknown user: " + name
  static int32_t groupIdOf(const char* name);  // throws "Unknown group: " + name
  static String userNameOf(int32_t id);        // the decimal number when unknown
  static String groupNameOf(int32_t id);

  // --- writers (filled by writer discovery) -----------------------------------
  std::vector<Writer> writers() const;
  int writerCount() const;
  Writer writer(int index) const;  // an empty record when out of range
  void setWriters(std::vector<Writer> writers);
  bool copyPossible() const { return copyPossible_.load(); }
  void setCopyPossible(bool on) { copyPossible_ = on; }
  // "DVD-R DVD-RW DVD+R DVD+RW" as far as some writer has a speed for them.
  String supportedMedia() const;

  // --- tool version texts (set by the tool checks, shown on the About page) ---
  enum Tool {
    kCdrecordVersion,
    kDvdToolsVersion,
    kMkisofsVersion,
    kMpg123Version,
    kOgg123Version,
    kSoxVersion,
    kCdrdaoVersion,
    kToolCount
  };
  String version(Tool tool) const;
  void setVersion(Tool tool, const String& text);

  // --- the administrator password file (a hash once set through the pages) ---
  // The file's text up to the first control character (a crypt hash or a
  // legacy clear text), or the build's placeholder when it cannot be read.
  String readAdminPassword() const;
  // Stores a crypt(3) hash (preferred method, random salt), mode 0600,
  // owned by the service user. Throws "Cannot write password to " + path.
  void setAdminPassword(const String& password);
  // True when text is the administrator password (constant-time compare).
  bool checkAdminPassword(const String& text) const;
  // The placeholder text of this build (ARD_PLACEHOLDER_PASSWORD).
  static const char* placeholderPassword();

  // Internal helpers shared by the configuration's source files.
  int getItemLocked(const char* name) const REQUIRES(mutex_);
  int findItemLocked(const char* name) const REQUIRES(mutex_);

 private:
  friend class ConfigFileReader;
  friend class ConfigChecks;
  friend class ConfigWriter;
  void refreshCachedMembers();
  void locateFiles(const String& fileName);
  void registerItems();
  void resolveServiceAccount();
  void ensureAdminPassword();
  // Writes text as it is (the generated first password only).
  void writePasswordFile(const String& text);

  mutable Mutex mutex_;
  std::vector<std::unique_ptr<ConfigItem>> items_ GUARDED_BY(mutex_);

  String configDir_ GUARDED_BY(mutex_);
  String configFile_ GUARDED_BY(mutex_);
  String accountsFile_ GUARDED_BY(mutex_);
  String greetingFile_ GUARDED_BY(mutex_);
  String waitForCDFile_ GUARDED_BY(mutex_);
  String passwordFile_ GUARDED_BY(mutex_);
  String userName_ GUARDED_BY(mutex_){"ardserve"};
  uid_t userId_ GUARDED_BY(mutex_) = 0;
  String groupName_ GUARDED_BY(mutex_){"ardserve"};
  gid_t groupId_ GUARDED_BY(mutex_) = 0;
  String organization_ GUARDED_BY(mutex_){"unknown"};
  std::optional<String> eMailOnError_ GUARDED_BY(mutex_);
  String debug_ GUARDED_BY(mutex_);
  bool readingMainFile_ GUARDED_BY(mutex_) = true;
  std::vector<Writer> writers_ GUARDED_BY(mutex_);
  std::array<String, kToolCount> versions_ GUARDED_BY(mutex_);

  mutable Mutex errorMutex_;
  ErrorStatus error_ GUARDED_BY(errorMutex_);

  std::atomic<bool> imageOnTheFly_{true};
  std::atomic<bool> laser_{true};
  std::atomic<bool> removeSessions_{false};
  std::atomic<int> maxCopies_{10};
  std::atomic<int> maxSpeed_{8};
  std::atomic<int> statusPortNo_{0};
  std::atomic<int> waitForCD_{10};
  std::atomic<bool> effectiveUTF8_{false};
  std::atomic<int> logLevel_{0};
  std::atomic<bool> supportForm_{true};
  std::atomic<int> maxMBytesInSpoolDir_{0};
  std::atomic<int> maxMBytesPerSession_{0};
  std::atomic<int> reservedMBytes_{0};
  std::atomic<bool> copyPossible_{false};

  RecursiveMutex reloadMutex_;  // one reload at a time
  std::atomic<bool> reloadPending_{false};
  std::atomic<int> openConnections_{0};
  void (*rebuildHook_)() GUARDED_BY(reloadMutex_) = nullptr;
};

// The process-wide configuration (Config::load must have run; throws
// "configuration not loaded" otherwise).
Config& config();
bool configLoaded();

// The program that sends mail: $ARDENTIS_MAIL_PROGRAM or "/usr/bin/mail",
// run as PROGRAM -s SUBJECT ADDRESS with the text on standard input.
String mailProgram();
