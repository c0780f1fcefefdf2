/*
 * Fixes how configuration text becomes settings: splitting lines, converting values by type, and
 * reporting errors with file and line. Two tests call the parser directly, while the others go
 * through real files with load or readFiles. A load starts from the defaults, whereas readFiles on
 * an existing configuration starts from the values in force, so several tests rewrite the file and
 * read again to show the difference. Reading also writes: a missing or empty configuration file is
 * created from the current settings, together with the greeting and waitForCD texts if they are
 * missing.
 */
#include "config/ConfigFileReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "config/ConfigEditor.h"

namespace {

using configtest::linesOf;
using configtest::readFile;
using configtest::writeFile;

// The key ends at the first blank, tab or equals sign, and the whole run of these that follows is
// skipped: "logLevel = = 3" gives logLevel and 3. Inside the value they stay, as in "Big = Small
// Inc.", and only trailing blanks, tabs and the newline go. A carriage return is kept. A # starts
// a comment only in the first column.
TEST(ConfigLineSyntax, SplitsKeyAndValue) {
  // The text is a std::string with an explicit length of 10 in the last case, because a plain
  // literal would end at its zero byte. The parser itself does end there, so the value is a.
  struct Case {
    std::string text;
    bool used;
    const char* key;
    const char* value;
  } cases[] = {
      {"# a comment", false, "", ""},
      {"#logLevel=3", false, "", ""},
      {" #logLevel=3", true, "#logLevel", "3"},
      {"logLevel 3\n", true, "logLevel", "3"},
      {"logLevel=3\n", true, "logLevel", "3"},
      {"logLevel = = 3\n", true, "logLevel", "3"},
      {"\t logLevel\t=\t3 \t\n", true, "logLevel", "3"},
      {"logLevel\n", true, "logLevel", ""},
      {"logLevel", true, "logLevel", ""},
      {"", false, "", ""},
      {"\n", false, "", ""},
      {" \t \n", false, "", ""},
      {"organization  Big = Small  Inc. \t\n", true, "organization", "Big = Small  Inc."},
      {"simulation=on\r\n", true, "simulation", "on\r"},
      {"=5\n", true, "", "5"},
      {"==\n", false, "", ""},
      {std::string("debug=a\0b\n", 10), true, "debug", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigFileReader::Line line;
    ASSERT_EQ(ConfigFileReader::parseLine(c.text, line), c.used);
    // For a skipped line only the return value counts, so its key and value are not compared.
    if (!c.used) continue;
    EXPECT_EQ(line.key, c.key);
    EXPECT_EQ(line.value, c.value);
  }
}

// The pieces match what fgets delivers with a buffer of 1024 bytes: at most 1023 characters, the
// newline included.
TEST(ConfigLineSyntax, CutsLongLinesLikeTheCLibrary) {
  std::string longLine(1500, 'x');
  auto pieces = ConfigFileReader::pieces("a=1\n" + longLine + "\nb=2");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "a=1\n");
  EXPECT_EQ(pieces[1].size(), 1023u);
  // The long line has 1501 characters with its newline. After the first 1023 there remain 478, and
  // the newline belongs to this second piece.
  EXPECT_EQ(pieces[2].size(), 1500u - 1023u + 1u);
  EXPECT_EQ(pieces[3], "b=2");
  EXPECT_TRUE(ConfigFileReader::pieces("").empty());
}

class ConfigFileReaderTest : public configtest::Installation {
 protected:
  // The setting is quoted as key=value, whatever stood between the two in the file. The line " #
  // not a comment" therefore appears as "#=not a comment".
  std::string errorFor(const std::string& file, int line, const std::string& setting, const std::string& message) {
    return "Error in " + file + ": line " + std::to_string(line) + ": \"" + setting + "\": " + message;
  }
};

// A key without a value gives 0 for an integer, AUTO becomes the number 3, and TRUE is stored as
// true. In the last case maxSpeed=4 and maxVerifySpeed=2 are accepted without an error but change
// nothing.
TEST_F(ConfigFileReaderTest, ReadsValuesByTheirType) {
  struct Case {
    const char* file;
    const char* key;
    const char* active;
  } cases[] = {
      {"logLevel 3\n", "logLevel", "3"},
      {"logLevel=3\n", "logLevel", "3"},
      {"logLevel = = 3\n", "logLevel", "3"},
      {"logLevel\n", "logLevel", "0"},
      {"LOGLEVEL=5\n", "logLevel", "5"},
      {"maxOpenSessions AUTO\n", "maxOpenSessions", "3"},
      {"maxOpenSessions=7\n", "maxOpenSessions", "7"},
      {"simulation TRUE\n", "simulation", "true"},
      {"mkisofsArgs -J -r  \n", "mkisofsArgs", "-J -r"},
      {"maxSpeed=4\nmaxVerifySpeed=2\n", "defaultSpeed", "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Config& config = load(c.file);
    EXPECT_EQ(config.errorLevel(), 0) << config.error().text;
    config.withItem(ConfigKey(c.key), [&](const ConfigItem& item) {
      EXPECT_EQ(item.activeValue->toString(), c.active);
      // Straight after a load the file value and the active value agree. They part only when
      // something is edited later.
      EXPECT_EQ(item.fileValue->toString(), c.active);
    });
    // This stays 8 in all cases, also where the file says maxSpeed=4.
    EXPECT_EQ(config.maxSpeed(), 8);
  }
}

// One faulty line must not stop the server from taking the others, so the error is only recorded
// and the loop over the lines continues.
TEST_F(ConfigFileReaderTest, RecordsTheFirstLineErrorAndReadsOn) {
  std::string f = configFile();
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {
      {"portNo=1000\nlogLevel=2\nportNo=2000\n", errorFor(f, 3, "portNo=2000", "portNo already set in line 1")},
      {" # not a comment\n", errorFor(f, 1, "#=not a comment", "unknown symbol")},
      {"simulation=on\r\n", errorFor(f, 1, "simulation=on\r", "invalid boolean")},
      {"noSuchKey=1\n", errorFor(f, 1, "noSuchKey=1", "unknown symbol")},
      {"portNo=12a\n", errorFor(f, 1, "portNo=12a", "invalid integer <12a>")},
      {"imageFile=/tmp/x\n", errorFor(f, 1, "imageFile=/tmp/x", "now internal, remove line")},
      {"maxStoreMBs=5\n", errorFor(f, 1, "maxStoreMBs=5", ": use maxMBytesInSpoolDir (see ARDserver/config.eg)")},
      {"maxCopies=3x\n", errorFor(f, 1, "maxCopies=3x", "invalid integer value")},
      {"waitForCD=\n", errorFor(f, 1, "waitForCD=", "invalid integer value")},
      {"statusPortNo=70000\n", errorFor(f, 1, "statusPortNo=70000", "invalid integer value")},
      {"laser=maybe\n", errorFor(f, 1, "laser=maybe", "invalid boolean")},
      {"device.X-1.CD-R=fast\n", errorFor(f, 1, "device.X-1.CD-R=fast", "invalid integer <fast>")},
      {"device.X-1.CD-R=8\ndevice.X-1.CD-R=4\n",
       errorFor(f, 2, "device.X-1.CD-R=4", "device.X-1.CD-R already set in line 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The two added lines test both halves of the rule: defaultSpeed=12 must still take effect,
    // and the error of bogus=1 must not replace the earlier one.
    Config& config = load(std::string(c.file) + "defaultSpeed=12\nbogus=1\n");
    EXPECT_EQ(config.errorLevel(), 100);
    EXPECT_EQ(config.error().text, c.error);
    EXPECT_TRUE(config.error().hint.isEmpty());
    // Reading went on after the error.
    EXPECT_EQ(config.getActiveInt(key::defaultSpeed), 12);
  }
  Config& config = load("portNo=1000\nportNo=2000\n");
  // With a key set twice the first value stays in force and the second line is only reported.
  EXPECT_EQ(config.getActiveInt(key::portNo), 1000);
}

// These keys have their own accessors or are merely tolerated. Lines such as CDwriters or
// cdrecordDevArg have no effect checked here except that they cause no error.
TEST_F(ConfigFileReaderTest, HandlesTheKeysThatAreNotItems) {
  const char* home = std::getenv("HOME");
  // The homeDir line changes HOME for the whole process. The old value is copied because the
  // pointer from getenv need not survive a setenv.
  std::string savedHome = home ? home : "";
  Config& c = load(
      "organization  Disc Works Ltd.\neMailOnError=ops@example.org\nmaxCopies=25\nwaitForCD=30\n"
      "statusPortNo=12412\nimageOnTheFly=off\nlaser=off\nremoveSessions=on\nhomeDir=/var/lib/ard\n"
      "CDwriters=0,1,0\nCDwriter=x\ncdrecordDevArg=y\nCDROMs=0,0,0\nCDROM=z\nuser=burner\ngroup=cdrom\n");
  if (home) ::setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(c.errorLevel(), 0) << c.error().text;
  EXPECT_EQ(c.organization(), "Disc Works Ltd.");
  // Stops the test if no address is set, since the next line dereferences the value.
  ASSERT_TRUE(c.eMailOnError());
  EXPECT_EQ(*c.eMailOnError(), "ops@example.org");
  EXPECT_EQ(c.maxCopies(), 25);
  EXPECT_EQ(c.waitForCD(), 30);
  EXPECT_EQ(c.statusPortNo(), 12412);
  EXPECT_FALSE(c.imageOnTheFly());
  EXPECT_FALSE(c.laser());
  EXPECT_TRUE(c.removeSessions());
  // user and group count only in the root file.
  EXPECT_EQ(c.userName(), "root");
  EXPECT_EQ(c.groupName(), "root");
  // A new load with an empty file shows the defaults again, so nothing is carried over from the
  // configuration above.
  Config& defaults = load("");
  EXPECT_FALSE(defaults.eMailOnError());
  EXPECT_EQ(defaults.organization(), "unknown");
  EXPECT_EQ(defaults.maxCopies(), 10);
  EXPECT_TRUE(defaults.imageOnTheFly());
}

TEST_F(ConfigFileReaderTest, HomeDirSetsHome) {
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  // The reader puts homeDir into the environment of the running process, which is why the test
  // sets HOME back afterwards.
  load("homeDir=" + path("home") + "\n");
  EXPECT_STREQ(std::getenv("HOME"), path("home").c_str());
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(ConfigFileReaderTest, TheRootFileNamesTheServiceAccount) {
  // The second argument is the text of the root file, which lies beside the main one with -root
  // added to its name. The user and group lines count only there.
  Config& c = load("logLevel=2\n", "user=burner\ngroup cdrom\n");
  EXPECT_EQ(c.errorLevel(), 0) << c.error().text;
  EXPECT_EQ(c.userName(), "burner");
  // The file gives names only, so the numeric ids have to come from looking up the accounts.
  EXPECT_EQ(c.userId(), 1500u);
  EXPECT_EQ(c.groupName(), "cdrom");
  EXPECT_EQ(c.groupId(), 24u);

  std::string root = configFile() + "-root";
  struct Case {
    const char* rootFile;
    std::string error;
  } cases[] = {
      {"user=ghost\n", errorFor(root, 1, "user=ghost", "Unknown user: ghost")},
      {"\ngroup=ghosts\n", errorFor(root, 2, "group=ghosts", "Unknown group: ghosts")},
      // The line numbers of the main file stay: a second setting is an error.
      {"logLevel=5\n", errorFor(root, 1, "logLevel=5", "logLevel already set in line 1")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rootFile);
    Config& bad = load("logLevel=2\n", k.rootFile);
    EXPECT_EQ(bad.error().text, k.error);
    // The value from the main file survives a second setting in the root file.
    EXPECT_EQ(bad.getActiveInt(key::logLevel), 2);
    // A name that cannot be found leaves the account at root.
    EXPECT_EQ(bad.userName(), "root");
  }
  // Settings only in the root file are taken.
  Config& rootOnly = load("logLevel=2\n", "portNo=4000\n");
  EXPECT_EQ(rootOnly.getActiveInt(key::portNo), 4000);
  EXPECT_EQ(rootOnly.errorLevel(), 0);
}

// The old switches set a minimum: 3 for logRequests, 4 for logVerbose and 5 for logSubProcess.
// With logLevel=4 and logRequests=on the level stays 4, because 3 would lower it. Switched off,
// logRequests leaves the default 1.
TEST_F(ConfigFileReaderTest, LegacyLogSwitchesRaiseTheLevel) {
  struct Case {
    const char* file;
    int level;
  } cases[] = {
      {"logRequests=on\n", 3},
      {"logRequests=off\n", 1},
      {"logVerbose=on\n", 4},
      {"logSubProcess=on\n", 5},
      {"logLevel=4\nlogRequests=on\n", 4},
      {"logRequests=on\nlogVerbose=on\n", 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    EXPECT_EQ(load(k.file).getActiveInt(key::logLevel), k.level);
  }
  // The level in force decides: with 4 in force, logRequests changes nothing.
  Config& c = load("logLevel=4\n");
  // The rewritten file has no logLevel line any more, so the 4 from the first reading is what the
  // switch is compared with.
  writeFile(configFile(), "logRequests=on\n");
  c.readFiles();
  EXPECT_EQ(c.getActiveInt(key::logLevel), 4);
  Config& low = load("logLevel=1\n");
  writeFile(configFile(), "logLevel=1\nlogRequests=on\n");
  low.readFiles();
  // Here the level in force is 1, so the same switch raises it to 3.
  EXPECT_EQ(low.getActiveInt(key::logLevel), 3);
}

TEST_F(ConfigFileReaderTest, DeviceKeysBecomeIntegerItems) {
  Config& c = load("device.PLEXTORPX-W4012A-1.CD-R=40\ndevice.PLEXTORPX-W4012A-1.CD=0\n");
  EXPECT_EQ(c.errorLevel(), 0) << c.error().text;
  EXPECT_EQ(c.getActiveInt(IntKey("device.PLEXTORPX-W4012A-1.CD-R")), 40);
  // Looking up an item ignores the case, unlike the device. prefix that makes a line a speed
  // setting.
  EXPECT_EQ(c.getActiveInt(IntKey("device.plextorpx-w4012a-1.cd")), 0);
  // Only the exact prefix makes an item.
  Config& other = load("Device.X-1.CD=4\n");
  EXPECT_EQ(other.error().text, errorFor(configFile(), 1, "Device.X-1.CD=4", "unknown symbol"));
  // Read again, the item takes the new value.
  writeFile(configFile(), "device.PLEXTORPX-W4012A-1.CD-R=24\n");
  c.readFiles();
  // The item from the first reading is used again. The line is not taken for a duplicate, because
  // that check concerns settings within one reading.
  EXPECT_EQ(c.getActiveInt(IntKey("device.PLEXTORPX-W4012A-1.CD-R")), 24);
}

// Reading again does not go back to defaults first: portNo keeps 1000 and does not return to
// 12411.
TEST_F(ConfigFileReaderTest, ASettingDroppedFromTheFileKeepsItsValue) {
  Config& c = load("portNo=1000\n");
  writeFile(configFile(), "logLevel=2\n");
  c.readFiles();
  EXPECT_EQ(c.getActiveInt(key::portNo), 1000);
  EXPECT_EQ(c.getActiveInt(key::logLevel), 2);
}

TEST_F(ConfigFileReaderTest, CreatesAMissingFileWithSevenSections) {
  ::unlink(configFile().c_str());
  // Config::load is called directly, since the fixture's load takes a text for the file that is
  // meant to be missing here.
  Config& c = Config::load("");
  EXPECT_EQ(c.errorLevel(), 0) << c.error().text;
  std::string text = readFile(configFile());
  EXPECT_TRUE(text.starts_with("# Configuration of ARDserver\n# See config.html for details\n\n\n# 1. Features\n\n"));
  std::vector<std::string> titles;
  // Section titles are told from other comments by the digit after "# ". A line of just these two
  // characters is no problem, because line[2] is then the terminating zero.
  for (const std::string& line : linesOf(text))
    if (line.starts_with("# ") && line[2] >= '1' && line[2] <= '9') titles.push_back(line);
  EXPECT_EQ(titles, (std::vector<std::string>{"# 1. Features", "# 2. Server", "# 3. Directories", "# 4. Cache",
                                              "# 5. CD-ROM(s) and CD-writer(s)", "# 6. Programs", "# 7. Options"}));
  // eMailOnError has no default, so its line is written as a comment. The other lines show the
  // values in force.
  for (const char* line : {"audioCDSupport=on\n", "simulation=off\n", "useUTF8=off\n", "group=root\n", "user=root\n",
                           "portNo=12411\n", "maxSpeed=8\n", "#eMailOnError=", "logLevel=1\n", "organization=unknown\n",
                           "growisofsPath=", "dvd+rw-formatPath=", "waitForCD=10\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(text.find("\nlogDir=" + path("log") + "\n"), std::string::npos);
  EXPECT_NE(text.find("\ncdrecordPath=" + path("tools/cdrecord") + "\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Reading the new file back gives no error and the defaults.
  EXPECT_EQ(c.getActiveInt(key::maxOpenConnections), 10);

  EXPECT_EQ(readFile(path("conf/greeting")),
            "Welcome to ARDserver.\n\nThis is the contents of " + path("conf/greeting") + ".\n");
  // The names with a dollar sign are written literally, and each text ends with the path of its
  // own file.
  EXPECT_EQ(readFile(path("conf/waitForCD")),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
            "Please insert a CD-R(W) and wait until it is ejected!\n\nThis is the contents of " +
                path("conf/waitForCD") + ".\n");
}

// A configuration file without content is treated like a missing one and filled with the default
// text. The greeting has content and must not be overwritten.
TEST_F(ConfigFileReaderTest, AnEmptyFileIsCreatedAndExistingTextsAreKept) {
  writeFile(path("conf/greeting"), "Hello\n");
  Config& c = load("");
  EXPECT_EQ(c.errorLevel(), 0);
  EXPECT_NE(readFile(configFile()).find("# 7. Options"), std::string::npos);
  EXPECT_EQ(readFile(path("conf/greeting")), "Hello\n");
}

TEST_F(ConfigFileReaderTest, ANewFileWithoutDvdSupportHasNoDvdPrograms) {
  Config& c = load("DVDSupport=off\neMailOnError=ops@example.org\n");
  ::unlink(configFile().c_str());
  // The file is gone, but the settings are still in memory. The new file is written from them and
  // not from the defaults, so DVDSupport=off removes the DVD programs and eMailOnError gets a real
  // line.
  c.readFiles();
  std::string text = readFile(configFile());
  EXPECT_EQ(text.find("growisofsPath"), std::string::npos);
  EXPECT_EQ(text.find("dvd+rw-"), std::string::npos);
  // Shows that the section with the programs is still written and only the DVD entries are left
  // out.
  EXPECT_NE(text.find("cdrecordPath="), std::string::npos);
  EXPECT_NE(text.find("\neMailOnError=ops@example.org\n"), std::string::npos);
  EXPECT_EQ(text.find("#eMailOnError"), std::string::npos);
}

TEST_F(ConfigFileReaderTest, UnreadableFilesBecomeTheConfigurationError) {
  struct Case {
    const char* name;
    // Each case spoils the path in its own way. The file is removed before this runs, as mkdir
    // could not create a directory over it, and both changes are undone at the end of the loop.
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {"directory in place of the file", [&] { ::mkdir(configFile().c_str(), 0755); },
       "Cannot open the config file " + configFile()},
      {"missing directory", [&] { ::setenv("ARDserverConfig", path("nowhere/config").c_str(), 1); },
       "Cannot create configFile " + path("nowhere/config")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ::unlink(configFile().c_str());
    k.prepare();
    // The load does not throw. It returns a configuration whose error has level 100 and whose
    // settings are the defaults, as portNo shows.
    Config& c = Config::load("");
    EXPECT_EQ(c.errorLevel(), 100);
    EXPECT_EQ(c.error().text, k.error);
    EXPECT_EQ(c.getActiveInt(key::portNo), 12411);
    ::rmdir(configFile().c_str());
    ::setenv("ARDserverConfig", configFile().c_str(), 1);
  }
}

TEST_F(ConfigFileReaderTest, ReadingResetsEditorValuesAndNotes) {
  Config& c = load("logLevel=2\n");
  c.withItem(key::logLevel, [](ConfigItem& item) {
    // This simulates an edit that was never committed. The next reading must replace it with the
    // value from the file.
    item.setEditorValueFromText("6");
    item.editorNote = "note";
  });
  c.readFiles();
  c.withItem(key::logLevel, [](const ConfigItem& item) {
    EXPECT_EQ(item.editorValue->toString(), "2");
    EXPECT_TRUE(item.editorNote.isEmpty());
    // Lines are counted from 1, and the number is the one that duplicate messages refer to.
    EXPECT_EQ(item.fileLine, 1);
  });
}

}  // namespace

namespace {

// A file written in place in two steps, the way an editor or a slow copy
// leaves it for a moment: cut in the middle of a line.
TEST_F(ConfigFileReaderTest, AFileBeingWrittenIsReadOnceItIsWhole) {
  load("logLevel=1\n");
  const std::string whole = "logLevel=3\nmaxOpenSessions=7\nhistoryLength=4\n";
  // The first part ends after maxOpen, so the half line looks like a complete but unknown key.
  const size_t cut = whole.find("Sessions");
  int fd = ::open(configFile().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  // A failed ASSERT leaves the test at once, which is possible here because no thread has been
  // started yet that would need joining.
  ASSERT_EQ(::write(fd, whole.data(), cut), static_cast<ssize_t>(cut));
  // The thread uses fd, whole and cut by reference, so it has to be joined before they go out of
  // scope.
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(::write(fd, whole.data() + cut, whole.size() - cut), static_cast<ssize_t>(whole.size() - cut));
    ::close(fd);
  });
  // This load starts while the rest is still unwritten for about 300 ms. To pass, it must not
  // settle for the half line but return the values of the whole file.
  Config& config = Config::load("");
  rest.join();
  EXPECT_EQ(config.getActiveInt(key::logLevel), 3);
  EXPECT_EQ(config.getActiveInt(key::maxOpenSessions), 7) << "not the default of a line read half";
  EXPECT_EQ(config.getActiveInt(key::historyLength), 4);
  EXPECT_EQ(config.errorLevel(), 0) << config.error().text;
}

}  // namespace
