// The configuration items: one list that both registers every item with
// its default (Config::registerItems) and declares the key constants the
// code reads them by, key::NAME, so that a misspelt key fails the build.
// A key is typed by its item's kind: getActiveBoolean takes a BoolKey only.
// The values are still looked up by name at the moment of use; a name made
// at run time (a drive's speed items, a field of a page) is written as
// IntKey(name), TextKey(name) or ConfigKey(name).
//
// Each row: kind, the constant's name, the item's name (as the files, the
// pages and the log spell it), and the default: an expression evaluated in
// Config::registerItems, where bin(file) and tools(file) name a file of the
// program directories, inConfigDir(file) one beside the configuration file,
// and envOrDefault(variable, fallback) reads the environment; ARD_DEFAULT_...
// are the build's installation directories.
#pragma once

enum class ItemKind { kBoolean, kInteger, kText };

// The name of an item, of whatever kind.
class ConfigKey {
 public:
  explicit constexpr ConfigKey(const char* name) : name(name) {}
  const char* name;
};

template <ItemKind kKind>
class TypedKey : public ConfigKey {
 public:
  explicit constexpr TypedKey(const char* name) : ConfigKey(name) {}
};
using BoolKey = TypedKey<ItemKind::kBoolean>;
using IntKey = TypedKey<ItemKind::kInteger>;
using TextKey = TypedKey<ItemKind::kText>;

// clang-format off
#define ARD_CONFIG_ITEMS(BOOLEAN, INTEGER, TEXT) \
  BOOLEAN(anonymousUse, "anonymousUse", true) \
  BOOLEAN(ATAPIRawDeviceSupport, "ATAPIRawDeviceSupport", false) \
  BOOLEAN(audioCDSupport, "audioCDSupport", true) \
  BOOLEAN(burnProof, "burnProof", false) \
  BOOLEAN(cdrdao, "cdrdao", true) \
  BOOLEAN(copySupport, "copySupport", true) \
  BOOLEAN(DVDSupport, "DVDSupport", true) \
  BOOLEAN(ejectOnDone, "ejectOnDone", true) \
  BOOLEAN(ejectOnReservation, "ejectOnReservation", true) \
  BOOLEAN(exportArchive, "exportArchive", true) \
  BOOLEAN(managedAccounts, "managedAccounts", false) \
  BOOLEAN(MP3decoding, "MP3decoding", true) \
  BOOLEAN(newAccountSupport, "newAccountSupport", true) \
  BOOLEAN(oggDecoding, "oggDecoding", true) \
  BOOLEAN(overburnSupport, "overburnSupport", false) \
  BOOLEAN(showUsers, "showUsers", true) \
  BOOLEAN(simulation, "simulation", false) \
  BOOLEAN(supportForm, "supportForm", true) \
  BOOLEAN(tryPatchedCdrecord, "tryPatchedCdrecord", false) \
  BOOLEAN(useBurnFree, "useBurnFree", true) \
  BOOLEAN(useUTF8, "useUTF8", false) \
  BOOLEAN(verify, "verify", true) \
  BOOLEAN(writeProtection, "writeProtection", true) \
  INTEGER(bindTimeout, "bindTimeout", 60) \
  INTEGER(defaultSpeed, "defaultSpeed", 8) \
  INTEGER(defaultSpeedAudio, "defaultSpeedAudio", 4) \
  INTEGER(defaultSpeedCDRW, "defaultSpeedCD-RW", 4) \
  INTEGER(gracetime, "gracetime", 9) \
  INTEGER(historyLength, "historyLength", 10) \
  INTEGER(httpTimeout, "httpTimeout", 15) \
  INTEGER(idleTimeout, "idleTimeout", 3600) \
  INTEGER(logLevel, "logLevel", 1) \
  INTEGER(maxMBytesInSpoolDir, "maxMBytesInSpoolDir", 4000) \
  INTEGER(maxMBytesPerSession, "maxMBytesPerSession", 800) \
  INTEGER(maxOpenConnections, "maxOpenConnections", 10) \
  INTEGER(maxOpenSessions, "maxOpenSessions", 3) \
  INTEGER(portNo, "portNo", 12411) \
  INTEGER(replyTimeout, "replyTimeout", 60) \
  INTEGER(reservedMBytes, "reservedMBytes", 10) \
  INTEGER(toolStallTimeout, "toolStallTimeout", 300) \
  INTEGER(stopTimeout, "stopTimeout", 900) \
  TEXT(binDir, "binDir", envOrDefault("BINDIR", ARD_DEFAULT_BINDIR)) \
  TEXT(cdrdaoInternalPath, "cdrdaoInternalPath", tools("cdrdao")) \
  TEXT(cdrdaoPath, "cdrdaoPath", "/usr/bin/cdrdao") \
  TEXT(cdrdaoSimulationPath, "cdrdaoSimulationPath", bin("cdrdao-dummy")) \
  TEXT(cdrecordInternalPath, "cdrecordInternalPath", tools("cdrecord")) \
  TEXT(cdrecordPath, "cdrecordPath", "/usr/bin/cdrecord") \
  TEXT(cdrecordSimulationPath, "cdrecordSimulationPath", bin("cdrecord-dummy")) \
  TEXT(dvdPlusRwFormatPath, "dvd+rw-formatPath", bin("dvd+rw-format")) \
  TEXT(dvdPlusRwFormatSimulationPath, "dvd+rw-formatSimulationPath", bin("dvd+rw-format-dummy")) \
  TEXT(dvdPlusRwMediainfoPath, "dvd+rw-mediainfoPath", bin("dvd+rw-mediainfo")) \
  TEXT(growisofsPath, "growisofsPath", bin("growisofs")) \
  TEXT(growisofsSimulationPath, "growisofsSimulationPath", bin("growisofs-dummy")) \
  TEXT(mkisofsInternalPath, "mkisofsInternalPath", tools("mkisofs")) \
  TEXT(mkisofsPath, "mkisofsPath", "/usr/bin/mkisofs") \
  TEXT(mpg123Path, "mpg123Path", "/usr/bin/mpg123") \
  TEXT(ogg123Path, "ogg123Path", "/usr/bin/ogg123") \
  TEXT(rootGatePath, "rootGatePath", bin("ARDrootGate")) \
  TEXT(setSchedulerPath, "setSchedulerPath", bin("setScheduler")) \
  TEXT(soxPath, "soxPath", "/usr/bin/sox") \
  TEXT(verifyPath, "verifyPath", bin("ARDverify")) \
  TEXT(verifySimulationPath, "verifySimulationPath", bin("ARDverify-dummy")) \
  TEXT(exportDir, "exportDir", envOrDefault("EXPORTDIR", "/var/ARDserver/export")) \
  TEXT(httpDir, "httpDir", envOrDefault("HTTPDIR", ARD_DEFAULT_HTTPDIR)) \
  TEXT(logDir, "logDir", envOrDefault("LOGDIR", "/var/log/ARDserver")) \
  TEXT(projectsDir, "projectsDir", envOrDefault("PROJECTSDIR", "/var/ARDserver/projects")) \
  TEXT(spoolDir, "spoolDir", envOrDefault("SPOOLDIR", "/var/spool/ARDserver")) \
  TEXT(defaultFilesDir, "defaultFilesDir", inConfigDir("default_files")) \
  TEXT(lumoraDir, "lumoraDir", "lumora") \
  TEXT(cdrdaoArgs, "cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc") \
  TEXT(cdrecordArgs, "cdrecordArgs", "") \
  TEXT(mkisofsArgs, "mkisofsArgs", "-disable-deep-relocation") \
  TEXT(overburnSupportArgs, "overburnSupportArgs", "-dao -overburn") \
  TEXT(debug, "debug", "") \
  TEXT(logoURL, "logoURL", "http://@SERVER@:@PORT@/penguin.png") \
  TEXT(password, "password", "") \
  /* Accounts that may cancel every user's jobs (blanks or commas between). */ \
  TEXT(administrators, "administrators", "")

// clang-format on

namespace key {

#define ARD_BOOLEAN_KEY(id, name, value) inline constexpr BoolKey id{name};
#define ARD_INTEGER_KEY(id, name, value) inline constexpr IntKey id{name};
#define ARD_TEXT_KEY(id, name, value) inline constexpr TextKey id{name};
ARD_CONFIG_ITEMS(ARD_BOOLEAN_KEY, ARD_INTEGER_KEY, ARD_TEXT_KEY)
#undef ARD_BOOLEAN_KEY
#undef ARD_INTEGER_KEY
#undef ARD_TEXT_KEY

}  // namespace key
