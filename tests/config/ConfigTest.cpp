/*
 * Runs the configuration as a whole against a temporary installation: loading, lookup, typed
 * access, paths, accounts, errors, writers, passwords and reloads. Most tests write a main file
 * through the fixture's load, which returns the Config, and then compare what its accessors
 * report. An empty main file leaves the defaults in force. Tests of the static helpers only need
 * the fixture's environment and its fake passwd and group files. The last tests cover reloading,
 * first held back by open connections and then with a second thread reading.
 */
#include "config/Config.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include "ConfigTestSupport.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace {

using configtest::readFile;
using configtest::thrown;
using configtest::writeFile;

// Gives the suite its name. GoogleTest makes a new fixture object for each test, so each one
// starts with a fresh tree.
class ConfigTest : public configtest::Installation {};

TEST_F(ConfigTest, RegistersEveryItemWithItsDefault) {
  Config& c = load("");
  // Fixes the size of the item table. Registering or removing an item means changing this number,
  // and the table below if the item is listed there.
  EXPECT_EQ(c.itemCount(), 81);
  struct Case {
    const char* name;
    const char* value;  // active value as text
  } cases[] = {
      {"anonymousUse", "true"},
      {"ATAPIRawDeviceSupport", "false"},
      {"DVDSupport", "true"},
      {"newAccountSupport", "true"},
      {"simulation", "false"},
      {"supportForm", "true"},
      {"verify", "true"},
      {"writeProtection", "true"},
      {"defaultSpeed", "8"},
      {"defaultSpeedCD-RW", "4"},
      {"gracetime", "9"},
      {"logLevel", "1"},
      {"maxMBytesInSpoolDir", "4000"},
      {"maxOpenSessions", "3"},
      {"portNo", "12411"},
      {"reservedMBytes", "10"},
      {"toolStallTimeout", "300"},
      {"bindTimeout", "60"},
      {"stopTimeout", "900"},
      {"replyTimeout", "60"},
      {"cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc"},
      {"cdrecordArgs", ""},
      {"mkisofsArgs", "-disable-deep-relocation"},
      {"overburnSupportArgs", "-dao -overburn"},
      {"logoURL", "http://@SERVER@:@PORT@/penguin.png"},
      {"lumoraDir", "lumora"},
      {"password", ""},
      {"mpg123Path", "/usr/bin/mpg123"},
      {"soxPath", "/usr/bin/sox"},
      {"administrators", ""},
      {"tlsPortNo", "0"},
      {"tlsCertificate", ""},
      {"tlsKey", ""},
      {"requireTLSForPasswords", "false"},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.name);
    // Nothing in the empty main file overrides a default, so active and default value must both
    // give the listed text.
    c.withItem(ConfigKey(c2.name), [&](const ConfigItem& item) {
      EXPECT_EQ(item.activeValue->toString(), c2.value);
      EXPECT_EQ(item.defaultValue->toString(), c2.value);
    });
  }
  // Directory defaults come from the environment at registration.
  EXPECT_EQ(c.getActiveValue(key::logDir), String(path("log")));
  EXPECT_EQ(c.getActiveValue(key::spoolDir), String(path("spool")));
  EXPECT_EQ(c.getActiveValue(key::binDir), String(path("bin")));
  EXPECT_EQ(c.getActiveValue(key::cdrecordInternalPath), String(path("tools/cdrecord")));
  EXPECT_EQ(c.getActiveValue(key::defaultFilesDir), String(path("conf/default_files")));
  // A new file writes the program paths in force, here the internal copy.
  c.withItem(key::cdrecordPath,
             [](const ConfigItem& item) { EXPECT_EQ(item.defaultValue->toString(), "/usr/bin/cdrecord"); });
  // Default and active value differ for this item even with an empty file, which is why it is not
  // a row of the table above.
  EXPECT_EQ(c.getActiveValue(key::cdrecordPath), String(path("tools/cdrecord")));
}

TEST_F(ConfigTest, FindsItemsWithoutRegardToCase) {
  Config& c = load("");
  EXPECT_GE(c.findItem("MAXOPENSESSIONS"), 0);
  EXPECT_EQ(c.findItem("MAXOPENSESSIONS"), c.findItem("maxOpenSessions"));
  // One letter short of a real name: a lookup has to match the whole name, not a prefix.
  EXPECT_EQ(c.findItem("maxOpenSession"), -1);
  EXPECT_EQ(c.findItem(""), -1);
  EXPECT_EQ(thrown([&] { c.getItem("noSuchKey"); }), "noSuchKey does not exist");
  // The table stays sorted by name, case ignored.
  std::vector<std::string> names;
  c.forEachItem([&](const ConfigItem& item) { names.push_back(item.name.str()); });
  // Case must not count in the order. By plain byte values "ATAPIRawDeviceSupport" would come
  // before "anonymousUse"; here it comes after, since n sorts before t.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }));
}

TEST_F(ConfigTest, AddItemKeepsTheOrderAndRefusesDuplicates) {
  Config& c = load("");
  int base = c.itemCount();
  // The names arrive as a, C, b and have to end up as a, b, C. The index checks below prove that
  // they are neighbours in that order; an order that counts case would put zz.C first.
  for (const char* name : {"zz.a", "zz.C", "zz.b"}) c.addItem(std::make_unique<ConfigItem>(name, Integer(1)));
  EXPECT_EQ(c.itemCount(), base + 3);
  EXPECT_EQ(c.findItem("zz.a") + 1, c.findItem("zz.b"));
  EXPECT_EQ(c.findItem("zz.b") + 1, c.findItem("zz.C"));
  // Differs from zz.b in case only, so it is a duplicate. The refused item must not change the
  // count.
  EXPECT_EQ(thrown([&] { c.addItem(std::make_unique<ConfigItem>("ZZ.B", Integer(2))); }), "ZZ.B already exists");
  EXPECT_EQ(c.itemCount(), base + 3);
  // The first call creates the item with 16. The second finds it and returns the value it has,
  // ignoring the 4. An existing item that holds text, such as debug, is refused instead of being
  // replaced.
  EXPECT_EQ(c.ensureIntegerItem("device.X-1.CD", 16), 16);
  EXPECT_EQ(c.ensureIntegerItem("device.X-1.CD", 4), 16);
  EXPECT_EQ(thrown([&] { c.ensureIntegerItem("debug", 0); }), "debug already exists");
}

TEST_F(ConfigTest, TypedAccessorsNameTheirErrors) {
  Config& c = load("");
  struct Case {
    std::function<void()> call;
    const char* error;
  } cases[] = {
      {[&] { c.getActiveInt(IntKey("password")); }, "invalid item in getActiveInt"},
      {[&] { c.getActiveBoolean(BoolKey("portNo")); }, "invalid item in getActiveBoolean"},
      {[&] { c.getActiveValue(TextKey("simulation")); }, "invalid item in getActiveValue"},
      {[&] { c.getActiveValue(TextKey("unknownThing")); }, "unknownThing does not exist"},
      {[&] { c.getActiveInt(IntKey("unknownThing")); }, "unknownThing does not exist"},
      {[&] { c.getActiveBoolean(BoolKey("unknownThing")); }, "unknownThing does not exist"},
  };
  // The first three rows ask for an existing item by the wrong type, the last three for a name
  // that is not registered. The two cases must stay apart: the first message names the accessor,
  // the second the missing item.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    EXPECT_EQ(thrown(k.call), k.error);
  }
  EXPECT_EQ(c.getActiveInt(IntKey("PORTNO")), 12411);
  EXPECT_TRUE(c.getActiveBoolean(key::verify));
}

TEST_F(ConfigTest, ProgramPathFollowsSimulationAndInternalCopies) {
  // Each row names the item whose path is to be used. With simulation on, cdrecord moves from its
  // internal path to its simulation path, while mkisofs and mpg123 keep the item they would have
  // without it.
  struct Case {
    bool simulation;
    const char* program;
    const char* key;
  } cases[] = {
      {false, "cdrecord", "cdrecordInternalPath"},
      {false, "cdrdao", "cdrdaoInternalPath"},
      {false, "growisofs", "growisofsPath"},
      {false, "mkisofs", "mkisofsInternalPath"},
      {false, "verify", "verifyPath"},
      {true, "cdrecord", "cdrecordSimulationPath"},
      {true, "mpg123", "mpg123Path"},
      {true, "mkisofs", "mkisofsInternalPath"},
      {true, "dvd+rw-format", "dvd+rw-formatSimulationPath"},
      {true, "verify", "verifySimulationPath"},
      {true, "dvd+rw-mediainfo", "dvd+rw-mediainfoPath"},
  };
  for (bool simulation : {false, true}) {
    // The choice depends on the active value of simulation, so the configuration is loaded anew
    // for each mode and the rows of the other mode are skipped.
    Config& c = load(simulation ? "simulation=on\n" : "simulation=off\n");
    for (const Case& k : cases) {
      if (k.simulation != simulation) continue;
      SCOPED_TRACE(k.program);
      EXPECT_EQ(c.getProgramPath(k.program), c.getActiveValue(TextKey(k.key)));
    }
  }
  Config& c = load("");
  // An unknown program ends in a lookup of its name with "Path" added, and the error of that
  // lookup reaches the caller.
  EXPECT_EQ(thrown([&] { c.getProgramPath("nothing"); }), "nothingPath does not exist");
}

TEST_F(ConfigTest, DefaultToolPathsTryTheUsualBinDirectories) {
  ::unsetenv("TOOLSDIR");
  // With the variable unset, the directory passed as second argument is used.
  EXPECT_EQ(Config::defaultToolPath("TOOLSDIR", "/var/ARDserver/bin", "cdrecord"), "/var/ARDserver/bin/cdrecord");
  ::setenv("TOOLSDIR", "/opt/tools/", 1);
  // The variable's closing slash is kept when a program name is joined to it, hence the double
  // slash. With an empty program name the result is the directory alone, without its closing
  // slash.
  EXPECT_EQ(Config::defaultToolPath("TOOLSDIR", "/var/ARDserver/bin", "cdrecord"), "/opt/tools//cdrecord");
  EXPECT_EQ(Config::defaultToolPath("TOOLSDIR", "/var/ARDserver/bin", ""), "/opt/tools");

  writeFile(path("bin/ARDverify"), "");
  EXPECT_EQ(Config::defaultToolPath("BINDIR", "/usr/bin", "ARDverify"), String(path("bin/ARDverify")));
  // Absent from $BINDIR but present in /usr/bin (sox is a dependency).
  EXPECT_EQ(Config::defaultToolPath("BINDIR", "/usr/bin", "sox"), "/usr/bin/sox");
  // A tool found nowhere still gets a path, the one below $BINDIR. The caller receives no sign
  // that the file is absent.
  EXPECT_EQ(Config::defaultToolPath("BINDIR", "/usr/bin", "ARDnoSuchTool"), String(path("bin/ARDnoSuchTool")));
  ::unsetenv("BINDIR");
  EXPECT_EQ(Config::defaultToolPath("BINDIR", "/usr/bin", "ARDnoSuchTool"), "/usr/bin/ARDnoSuchTool");
  // Only BINDIR looks elsewhere.
  EXPECT_EQ(Config::defaultToolPath("TOOLSDIR", "/x", "sox"), "/opt/tools//sox");

  EXPECT_EQ(Config::envOrDefault("ARD_SURELY_UNSET", "fallback"), "fallback");
  ::setenv("ARD_SURELY_UNSET", "", 1);
  // A variable that is set but empty counts as set, so the fallback is not used.
  EXPECT_EQ(Config::envOrDefault("ARD_SURELY_UNSET", "fallback"), "");
  ::unsetenv("ARD_SURELY_UNSET");
}

TEST_F(ConfigTest, LocatesTheFiles) {
  struct Case {
    const char* env;
    const char* fileName;
    const char* dir;
    const char* file;
  } cases[] = {
      {nullptr, "", "/etc/ARDserver", "/etc/ARDserver/config"},
      {"", "", "/etc/ARDserver", "/etc/ARDserver/config"},
      {"/srv/ard/conf/main", "", "/srv/ard/conf", "/srv/ard/conf/main"},
      {"/main", "", "/", "/main"},
      {"main", "", "/", "main"},
      {"/srv/ard//", "", "/srv/ard", "/srv/ard"},
      // A file named on the command line brings its directory, whatever
      // the environment says.
      {"/srv/ard/main", "/other/file", "/other", "/other/file"},
      {nullptr, "/other/file/", "/other", "/other/file"},
      {nullptr, "/config", "/", "/config"},
      {nullptr, "conf/main", "conf", "conf/main"},
      {nullptr, "main", ".", "main"},
  };
  for (const Case& k : cases) {
    // A null pointer stands for an unset variable. It has to be replaced before the std::string is
    // built, as constructing one from null is undefined.
    SCOPED_TRACE(std::string(k.env ? k.env : "(unset)") + " " + k.fileName);
    // Closing slashes are dropped before the directory is split off: "/other/file/" gives "/other"
    // and "/other/file". A bare name has no directory part; it yields "/" when it comes from the
    // environment and "." when it comes from the command line.
    Config::Locations where = Config::locate(k.env, k.fileName);
    EXPECT_EQ(where.dir, k.dir);
    EXPECT_EQ(where.file, k.file);
  }
  Config& c = load("");
  EXPECT_EQ(c.configFile(), String(configFile()));
  // The root file is the main file's path with "-root" appended, so it follows a renamed main
  // file. The others have fixed names in the same directory.
  EXPECT_EQ(c.rootConfigFile(), String(configFile() + "-root"));
  EXPECT_EQ(c.accountsFile(), String(path("conf/accounts")));
  EXPECT_EQ(c.passwordFile(), String(path("conf/password")));
  EXPECT_EQ(c.greetingFile(), String(path("conf/greeting")));
  EXPECT_EQ(c.waitForCDFile(), String(path("conf/waitForCD")));
}

TEST_F(ConfigTest, LooksUpUsersAndGroupsInTheEtcFiles) {
  EXPECT_EQ(Config::userIdOf("burner"), 1500);
  EXPECT_EQ(Config::userIdOf("root"), 0);
  EXPECT_EQ(thrown([] { Config::userIdOf("nobody"); }), "Unknown user: nobody");
  // "burn" is only the beginning of "burner", and the whole name has to match.
  EXPECT_EQ(thrown([] { Config::userIdOf("burn"); }), "Unknown user: burn");
  EXPECT_EQ(Config::userNameOf(1500), "burner");
  // Turning an id into a name does not throw for an unknown id; it gives the number as text.
  EXPECT_EQ(Config::userNameOf(777), "777");
  EXPECT_EQ(Config::groupIdOf("cdrom"), 24);
  EXPECT_EQ(thrown([] { Config::groupIdOf("wheel"); }), "Unknown group: wheel");
  EXPECT_EQ(Config::groupNameOf(24), "cdrom");
  EXPECT_EQ(Config::groupNameOf(4242), "4242");
  // The lookup reads the file again, so the new contents count at once. An id that is not a number
  // gives the integer parser's message, not "Unknown user".
  writeFile(path("etc/passwd"), "odd:x:12x:1::/:/bin/sh\n");
  EXPECT_EQ(thrown([] { Config::userIdOf("odd"); }), "invalid integer <12x>");
  ::unlink(path("etc/group").c_str());
  // A missing group file is reported just like a missing group.
  EXPECT_EQ(thrown([] { Config::groupIdOf("cdrom"); }), "Unknown group: cdrom");
}

TEST_F(ConfigTest, ServiceAccountFallsBackToIdZero) {
  // The fixture's passwd and group files have no ardserve entry, so both ids become 0 and both
  // names root.
  Config& fallback = load("");
  EXPECT_EQ(fallback.userId(), 0u);
  EXPECT_EQ(fallback.userName(), "root");
  EXPECT_EQ(fallback.groupId(), 0u);
  EXPECT_EQ(fallback.groupName(), "root");

  writeFile(path("etc/passwd"), "root:x:0:0::/:/bin/sh\nardserve:x:1600:1601::/:/bin/false\n");
  writeFile(path("etc/group"), "root:x:0:\nardserve:x:1601:\n");
  // A further load picks up the new account. User and group ids differ, 1600 and 1601, so mixing
  // them up would show.
  Config& c = Config::load("");
  EXPECT_EQ(c.userId(), 1600u);
  EXPECT_EQ(c.userName(), "ardserve");
  EXPECT_EQ(c.groupId(), 1601u);
  EXPECT_EQ(c.groupName(), "ardserve");
}

TEST_F(ConfigTest, CachedValuesReachTheLog) {
  // Loading also hands the log its level, support form flag, channels and directory, which are
  // checked on theLog below. The debug text is a list separated by blanks, so "Process HTTPServer"
  // turns on the Process channel but not POST.
  Config& c = load("logLevel=4\nsupportForm=off\ndebug=Process HTTPServer\nmaxMBytesPerSession=700\n");
  EXPECT_EQ(c.logLevel(), 4);
  EXPECT_FALSE(c.supportForm());
  EXPECT_EQ(c.debug(), "Process HTTPServer");
  EXPECT_EQ(c.maxMBytesPerSession(), 700);
  EXPECT_EQ(c.maxMBytesInSpoolDir(), 4000);
  EXPECT_EQ(c.reservedMBytes(), 10);
  EXPECT_EQ(theLog.level(), 4);
  EXPECT_FALSE(theLog.supportForm());
  EXPECT_TRUE(theLog.channelEnabled("Process"));
  EXPECT_FALSE(theLog.channelEnabled("POST"));
  EXPECT_EQ(theLog.directory(), path("log"));
}

TEST_F(ConfigTest, ErrorStatusOnlyRises) {
  Config& c = load("");
  EXPECT_EQ(c.errorLevel(), 0);
  c.setError(95, "Reload config pending", "Close all connections to ARDserver!");
  // An equal level does not replace the first message, nor does the 99 after the 100 below. Until
  // clearError resets it to 0, only a higher level gets through.
  c.setError(95, "other", "");
  EXPECT_EQ(c.error().text, "Reload config pending");
  c.setError(100, "broken", "/config/error/x.html");
  c.setError(99, "lower", "");
  EXPECT_EQ(c.error().level, 100);
  EXPECT_EQ(c.error().text, "broken");
  EXPECT_EQ(c.error().hint, "/config/error/x.html");
  c.clearError();
  EXPECT_EQ(c.errorLevel(), 0);
  EXPECT_TRUE(c.error().text.isEmpty());
}

TEST_F(ConfigTest, WritersSetTheHighestSpeed) {
  Config& c = load("");
  EXPECT_EQ(c.maxSpeed(), 8);
  EXPECT_EQ(c.writerCount(), 0);
  EXPECT_EQ(c.supportedMedia(), "");
  Writer reader;
  reader.key = "device.READER-1";
  // A speed under kCD is for reading, the other entries used here are for writing. This 48 is the
  // largest number in the test, so it would show up if reading speeds were counted.
  reader.speed[kCD] = 48;
  Writer dvd;
  dvd.key = "device.DVDW-1";
  dvd.speed[kCDR] = 24;
  dvd.speed[kDVDR] = 8;
  dvd.speed[kDVDPlusRW] = 4;
  Writer cd;
  cd.key = "device.CDW-1";
  cd.speed[kCDR] = 40;
  cd.speed[kDVDRW] = 2;
  c.setWriters({reader, dvd, cd});
  EXPECT_EQ(c.writerCount(), 3);
  EXPECT_EQ(c.maxSpeed(), 40);  // the reading speed does not count
  EXPECT_EQ(c.writer(1).key, "device.DVDW-1");
  // An index outside the list, on either side, yields a writer with an empty key instead of an
  // error.
  EXPECT_TRUE(c.writer(3).key.isEmpty());
  EXPECT_TRUE(c.writer(-1).key.isEmpty());
  // The names follow the order of the writers: dvd brings DVD-R and DVD+RW, then cd adds DVD-RW.
  // CD-R is not listed although both write it.
  EXPECT_EQ(c.supportedMedia(), "DVD-R DVD+RW DVD-RW");
  // A medium that several writers write is named once, where it first came.
  c.setWriters({dvd, cd, dvd, cd});
  EXPECT_EQ(c.supportedMedia(), "DVD-R DVD+RW DVD-RW");
  c.setWriters({reader});
  // With only a reader present the result is 8, the same as with no device at all.
  EXPECT_EQ(c.maxSpeed(), 8);
  std::vector<Writer> many(25, dvd);
  c.setWriters(many);
  // A list that is too long is cut to kMaxWriters without an error.
  EXPECT_EQ(c.writerCount(), kMaxWriters);
}

TEST_F(ConfigTest, VersionTextsStartAsTheToolNames) {
  Config& c = load("");
  EXPECT_EQ(c.version(Config::kCdrecordVersion), "cdrecord");
  EXPECT_EQ(c.version(Config::kMkisofsVersion), "mkisofs");
  for (Config::Tool t : {Config::kDvdToolsVersion, Config::kMpg123Version, Config::kOgg123Version, Config::kSoxVersion,
                         Config::kCdrdaoVersion})
    EXPECT_TRUE(c.version(t).isEmpty());
  c.setVersion(Config::kSoxVersion, "14.4.2");
  EXPECT_EQ(c.version(Config::kSoxVersion), "14.4.2");
}

TEST_F(ConfigTest, GeneratesTheFirstAdministratorPassword) {
  struct Case {
    const char* name;
    // The contents before loading decide the outcome: no file or the placeholder, with or without
    // a line end, leads to a new password; other text is left alone.
    const char* before;  // nullptr: no file
    bool generated;
  } cases[] = {
      {"missing", nullptr, true},
      {"placeholder", Config::placeholderPassword(), true},
      {"placeholder with a line end", "ardentis\n", true},
      {"chosen", "Chosen1\nignored", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string file = path("conf/password");
    ::unlink(file.c_str());
    if (k.before) writeFile(file, k.before, 0600);
    Config& c = load("");
    // Read only after the load, since that is the step that generates the password.
    std::string text = readFile(file);
    if (k.generated) {
      // A generated password is eight capital letters without a line end, stored as it is and
      // readable by the owner only. The size is asserted because all_of would also accept an empty
      // text.
      ASSERT_EQ(text.size(), 8u);
      EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) << text;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE(c.checkAdminPassword(String(text)));
    } else {
      // The file must stay byte for byte as it was, although only its first line counts as the
      // password.
      EXPECT_EQ(text, k.before);
      EXPECT_EQ(c.readAdminPassword(), "Chosen1");
      EXPECT_TRUE(c.checkAdminPassword("Chosen1"));
      EXPECT_FALSE(c.checkAdminPassword("chosen1"));
      // Only the stored text is cut at the line end. The text being checked is compared whole, so
      // the complete file contents do not match.
      EXPECT_FALSE(c.checkAdminPassword("Chosen1\nignored"));
      EXPECT_FALSE(c.checkAdminPassword(""));
    }
  }
}

TEST_F(ConfigTest, StoresTheAdministratorPasswordAsAHash) {
  Config& c = load("");
  std::string file = path("conf/password");
  // Starts with mode 0644 so that the 0600 found later shows that setting a password also narrows
  // the permissions.
  writeFile(file, "old", 0644);
  c.setAdminPassword("new secret");
  std::string stored = readFile(file);
  EXPECT_TRUE(stored.starts_with("$")) << stored;
  EXPECT_EQ(stored.find("new secret"), std::string::npos);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(c.checkAdminPassword("new secret"));
  EXPECT_FALSE(c.checkAdminPassword("new secre"));
  EXPECT_FALSE(c.checkAdminPassword(String(stored)));  // the hash is no password
  // A second hash of the same text has a salt of its own.
  c.setAdminPassword("new secret");
  EXPECT_NE(readFile(file), stored);

  // A write that fails half-way keeps the password that was valid.
  std::string before = readFile(file);
  {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Ten bytes are fewer than the hash needs, so the write breaks off part of the way.
    struct rlimit small {
      10, limit.rlim_max
    };
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write returns an error that setAdminPassword can report.
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The message is kept and checked only after limit and signal handler are restored, as a
    // failing check prints output that the limit could cut short as well.
    std::string error = thrown([&] { c.setAdminPassword("cut short"); });
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(error, "Cannot write password to " + file);
  }
  EXPECT_EQ(readFile(file), before);
  EXPECT_TRUE(c.checkAdminPassword("new secret"));

  // A directory in its place cannot be written, not even by root.
  ::unlink(file.c_str());
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  EXPECT_EQ(thrown([&] { c.setAdminPassword("x"); }), "Cannot write password to " + file);
  // A password file that cannot be read counts as one holding the placeholder.
  EXPECT_EQ(c.readAdminPassword(), Config::placeholderPassword());
}

TEST_F(ConfigTest, MailProgramComesFromTheEnvironment) {
  EXPECT_EQ(mailProgram(), "/usr/bin/mail");
  ::setenv("ARDENTIS_MAIL_PROGRAM", "/tmp/fake-mail", 1);
  // The variable is looked up on each call, so the change takes effect without loading a
  // configuration.
  EXPECT_EQ(mailProgram(), "/tmp/fake-mail");
}

TEST_F(ConfigTest, ReloadWaitsForTheLastConnection) {
  Config& c = load("logLevel=2\n");
  c.connectionOpened();
  c.connectionOpened();
  writeFile(configFile(), "logLevel=3\n");
  // With two connections open the reload is only noted, and the active value stays 2 although the
  // file already says 3. The first close leaves one connection and changes nothing; the second
  // runs the reload.
  c.reloadOrDefer();
  EXPECT_TRUE(c.reloadPending());
  EXPECT_EQ(c.getActiveInt(key::logLevel), 2);
  c.connectionClosed();
  EXPECT_EQ(c.openConnections(), 1);
  EXPECT_EQ(c.getActiveInt(key::logLevel), 2);
  c.connectionClosed();
  // The reload ran (its checks fail here: no tools), and read the file.
  EXPECT_FALSE(c.reloadPending());
  EXPECT_EQ(c.getActiveInt(key::logLevel), 3);
  // Failed checks raise the error level but do not bring the old values back.
  EXPECT_EQ(c.errorLevel(), 100);
}

TEST_F(ConfigTest, ReadersMayRunWhileTheFilesAreRead) {
  Config& c = load("logLevel=2\norganization=A\n");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // The files only ever hold 2, 3 or 4, while the default is 1. A reader that caught the items
      // reset but not yet filled from the file would see 1 and fail here.
      EXPECT_GE(c.getActiveInt(key::logLevel), 2);
      EXPECT_FALSE(c.getActiveValue(key::logDir).isEmpty());
      (void)c.organization();
      (void)c.writers();
      (void)c.error();
    }
  });
  for (int i = 0; i < 20; ++i) {
    // The level runs through 2, 3, 4 and the organization changes each time, so every pass really
    // alters values while the other thread reads them.
    writeFile(configFile(), "logLevel=" + std::to_string(2 + i % 3) + "\norganization=B" + std::to_string(i) + "\n");
    c.readFiles();
    c.setWriters({});
  }
  done = true;
  // The flag is set first, or the reader would never leave its loop. Joining is required before
  // the thread object goes away, since destroying a running std::thread ends the program. The last
  // pass has i = 19, hence "B19".
  reader.join();
  EXPECT_EQ(c.organization(), "B19");
}

}  // namespace
