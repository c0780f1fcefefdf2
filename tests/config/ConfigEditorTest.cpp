/*
 * Exercises the path by which settings get back into the configuration file and onto the web pages
 * that change them. The tests load a configuration from text through the shared fixture, change
 * items directly or post a form, and compare the file, the items or the HTML with literal expected
 * text. handleConfigForm covers the longest way: it checks the password, takes over the fields,
 * rewrites the file and leaves a reload pending. An item's editor, file and active values are
 * therefore checked separately, because a post moves them at different times.
 */
#include "config/ConfigEditor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ConfigTestSupport.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace {

using configtest::readFile;
using configtest::thrown;
using configtest::writeFile;

// The base class supplies the paths and load(). The helpers here fetch item data through withItem
// and return it as a std::string, so the result does not depend on the item after the callback
// ends.
class ConfigEditorTest : public configtest::Installation {
 protected:
  // The password file exists before the load. It holds the plain text Right1, which a post must
  // then send as its password field.
  Config& loadWithPassword(const std::string& mainFile) {
    writeFile(path("conf/password"), "Right1", 0600);
    return load(mainFile);
  }
  std::string note(Config& c) {
    return c.withItem(key::password, [](const ConfigItem& item) { return item.editorNote.str(); });
  }
  // Tests expect an empty string here after accepted and refused posts alike: the typed password
  // must not stay in the item.
  std::string passwordEditorValue(Config& c) {
    return c.withItem(key::password, [](const ConfigItem& item) { return item.editorValue->toString().str(); });
  }
};

// The whole file is compared, so order, comments and the final newline count. In the speed case
// the three device lines leave their places, logLevel=1 moves up, and the speeds follow as CD=0,
// CD-R=16, DVD-R=0. In the last case lumoraDir gets no line because its value is the default,
// while debug and mkisofsArgs do.
TEST_F(ConfigEditorTest, UpdatesTheFileInPlace) {
  struct Change {
    const char* key;
    const char* value;
  };
  struct Case {
    const char* name;
    std::string before;
    std::vector<Change> changes;
    std::string after;
  } cases[] = {
      {"replaces the line where it stands",
       "# head\nlogLevel=3\nportNo=12411\n# tail\n",
       {{"logLevel", "4"}},
       "# head\nlogLevel=4\nportNo=12411\n# tail\n"},
      {"blank or tab after the key",
       "logLevel 3\nverify\ton\n",
       {{"logLevel", "4"}, {"verify", "off"}},
       "logLevel=4\nverify=off\n"},
      {"a longer key is another setting",
       "defaultSpeedAudio=4\ndefaultSpeed=8\n",
       {{"defaultSpeed", "12"}},
       "defaultSpeedAudio=4\ndefaultSpeed=12\n"},
      {"a commented line is reused",
       "#simulation=off\nlogLevel=1\n",
       {{"simulation", "on"}},
       "simulation=on\nlogLevel=1\n"},
      {"a default without a line is not added",
       "logLevel=1\n",
       {{"portNo", "12411"}, {"simulation", "off"}},
       "logLevel=1\n"},
      {"a changed setting without a line is appended", "logLevel=1", {{"portNo", "99"}}, "logLevel=1\nportNo=99\n"},
      {"the key is matched with its case", "LOGLEVEL=3\n", {{"logLevel", "4"}}, "LOGLEVEL=3\nlogLevel=4\n"},
      {"speed lines move to the end, zero speeds with them",
       "device.A-1.CD=0\ndevice.A-1.DVD-R=0\ndevice.A-1.CD-R=8\nlogLevel=1\n",
       {{"device.A-1.CD-R", "16"}},
       "logLevel=1\ndevice.A-1.CD=0\ndevice.A-1.CD-R=16\ndevice.A-1.DVD-R=0\n"},
      {"gracetime and password are never written",
       "gracetime=5\n",
       {{"gracetime", "2"}, {"password", "x"}},
       "gracetime=5\n"},
      {"an empty file gets only changed settings",
       "",
       {{"lumoraDir", "lumora"}, {"mkisofsArgs", "-J"}, {"debug", "Process"}},
       "debug=Process\nmkisofsArgs=-J\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Loading an empty file would fill it with the full default text. A single comment line gives
    // the same default settings without that, and the next step puts the really empty text in
    // place.
    Config& c = load(k.before.empty() ? "# keep\n" : k.before);
    // updateConfigFile works on what is on disk when it is called, so this text, not the loaded
    // one, is the starting point.
    writeFile(configFile(), k.before);
    // Only file values are set here. The update has to find out by itself which of them need a
    // line.
    for (const Change& ch : k.changes)
      c.withItem(ConfigKey(ch.key), [&](ConfigItem& item) { item.setFileValueFromText(ch.value); });
    updateConfigFile(c);
    EXPECT_EQ(readFile(configFile()), k.after);
  }
}

// A speed of 0 differs from the drive's default of 2, so it needs a line of its own. Without it
// the next discovery would bring back the 2.
TEST_F(ConfigEditorTest, AZeroSpeedIsWrittenOnceAndKept) {
  Config& c = load("logLevel=1\n");
  // As discovery makes it: the drive writes DVD-R at 2 unless told otherwise.
  c.ensureIntegerItem("device.A-1.DVD-R", 2);
  c.withItem(ConfigKey("device.A-1.DVD-R"), [](ConfigItem& item) { item.setFileValueFromText("0"); });
  // The first round appends the line and the later ones find it already there. Three rounds show
  // that it is replaced and not added again.
  for (int post = 1; post <= 3; ++post) {
    SCOPED_TRACE(post);
    updateConfigFile(c);
    EXPECT_EQ(readFile(configFile()), "logLevel=1\ndevice.A-1.DVD-R=0\n");
  }
  Config& again = load(readFile(configFile()));
  // The item already exists from the file, so ensureIntegerItem returns its 0 and leaves the
  // offered default 2 unused.
  EXPECT_EQ(again.ensureIntegerItem("device.A-1.DVD-R", 2), 0) << "the next start keeps the 0";
}

// The form names logLevel only. The values 4711 and 7 are not the defaults, so a post that fell
// back to defaults for fields it lacks would change these lines.
TEST_F(ConfigEditorTest, APostBeforeAnyReloadKeepsTheOtherSettings) {
  Config& c = loadWithPassword("logLevel=3\nportNo=4711\nmaxOpenConnections=7\n");
  handleConfigForm("password=Right1\nlogLevel=4\n", c);
  EXPECT_EQ(readFile(configFile()), "logLevel=4\nportNo=4711\nmaxOpenConnections=7\n");
}

// The update starts from the existing text. With the file gone it must fail and must not leave a
// new file behind.
TEST_F(ConfigEditorTest, UpdateNeedsAReadableFile) {
  Config& c = load("logLevel=1\n");
  ::unlink(configFile().c_str());
  EXPECT_EQ(thrown([&] { updateConfigFile(c); }), "Cannot open " + configFile());
  EXPECT_FALSE(pathExists(configFile()));
}

TEST_F(ConfigEditorTest, RightPasswordCommitsAndRewritesTheFile) {
  Config& c = loadWithPassword("# mine\nlogLevel=3\nsimulation=off\n");
  // LOGLEVEL finds its item although the case differs, submit is no setting and causes no error,
  // and of the two simulation fields the last one, on, wins.
  handleConfigForm("password=Right1\nLOGLEVEL=4\nsubmit=Save\nsimulation=off\nsimulation=on\n", c);
  // The line is written with the item's own spelling, logLevel, not with the one from the form.
  EXPECT_EQ(readFile(configFile()), "# mine\nlogLevel=4\nsimulation=on\n");
  // After the post the editor and file values are both 4, while the server still works with 3.
  c.withItem(key::logLevel, [](const ConfigItem& item) {
    EXPECT_EQ(item.editorValue->toString(), "4");
    EXPECT_EQ(item.fileValue->toString(), "4");
    EXPECT_EQ(item.activeValue->toString(), "3");  // until the reload
  });
  // A pending reload is reported through the same error object as a real configuration error, but
  // with level 95 instead of the 100 that a faulty file gives.
  EXPECT_EQ(c.error().level, 95);
  EXPECT_EQ(c.error().text, "Reload config pending");
  EXPECT_EQ(c.error().hint, "Close all connections to ARDserver!");
  EXPECT_EQ(passwordEditorValue(c), "");
  EXPECT_EQ(readFile(path("conf/password")), "Right1");
  EXPECT_EQ(readFile(configFile()).find("Right1"), std::string::npos);
}

// A refused post must be refused as a whole. In the case with simulation=yes the valid logLevel=4
// comes first, yet its file value has to stay 3, so nothing may be committed before the last field
// is checked.
TEST_F(ConfigEditorTest, RefusedPostsTouchNoFile) {
  // The note belongs to the password item. It is filled for password errors and stays empty when
  // another setting is at fault, as with portNo=12 34. A blank after Right1 makes it a different
  // password, and a new password without its repetition counts as a mismatch.
  struct Case {
    const char* form;
    const char* error;
    const char* note;
  } cases[] = {
      {"password=wrong\nlogLevel=4\n", "Invalid password", "<font color=\"#FF0000\">Invalid password</font>"},
      {"logLevel=4\n", "Invalid password", "<font color=\"#FF0000\">Invalid password</font>"},
      {"password=Right1 \nlogLevel=4\n", "Invalid password", "<font color=\"#FF0000\">Invalid password</font>"},
      {"password=Right1\nlogLevel=4\nnewPassword=abc\nnewPassword2=abd\n", "Do not match",
       "<font color=\"#FF0000\">Do not match</font>"},
      {"password=Right1\nnewPassword=abc\n", "Do not match", "<font color=\"#FF0000\">Do not match</font>"},
      {"password=Right1\nlogLevel=4\nnewPassword=Seven77\nnewPassword2=Seven77\n",
       "The new password needs at least 8 characters",
       "<font color=\"#FF0000\">The new password needs at least 8 characters</font>"},
      // Eight bytes, but four characters.
      {"password=Right1\nnewPassword=\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\nnewPassword2=\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\n",
       "The new password needs at least 8 characters",
       "<font color=\"#FF0000\">The new password needs at least 8 characters</font>"},
      {"password=Right1\nnewPassword=\nnewPassword2=\n", "The new password needs at least 8 characters",
       "<font color=\"#FF0000\">The new password needs at least 8 characters</font>"},
      {"password=Right1\nlogLevel=4\nsimulation=yes\n", "invalid boolean", ""},
      {"password=Right1\nportNo=12 34\n", "invalid integer <12 34>", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.form);
    // Loading afresh for each case keeps notes and values of the previous refusal out of the next
    // one.
    Config& c = loadWithPassword("logLevel=3\n");
    std::string before = readFile(configFile());
    EXPECT_EQ(thrown([&] { handleConfigForm(k.form, c); }), k.error);
    EXPECT_EQ(note(c), k.note);
    EXPECT_EQ(readFile(configFile()), before);
    EXPECT_EQ(readFile(path("conf/password")), "Right1");
    EXPECT_EQ(passwordEditorValue(c), "");
    // Level 0 shows that a refused post does not announce a reload either.
    EXPECT_EQ(c.errorLevel(), 0);
    c.withItem(key::logLevel, [](const ConfigItem& item) { EXPECT_EQ(item.fileValue->toString(), "3"); });
  }
}

// Better 2 has exactly eight characters including the blank, the shortest length accepted.
TEST_F(ConfigEditorTest, ChangesThePasswordToAHash) {
  Config& c = loadWithPassword("logLevel=3\n");
  handleConfigForm("password=Right1\nnewPassword=Better 2\nnewPassword2=Better 2\n", c);
  std::string stored = readFile(path("conf/password"));
  // The leading $ is taken as the sign of a hash. The next two checks make sure that neither the
  // clear text nor a line end got into the file.
  EXPECT_TRUE(stored.starts_with("$")) << stored;
  EXPECT_EQ(stored.find("Better"), std::string::npos);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path("conf/password").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(passwordEditorValue(c), "");
  // The new password counts at once, without the reload that other settings wait for.
  EXPECT_TRUE(c.checkAdminPassword("Better 2"));
  EXPECT_FALSE(c.checkAdminPassword("Right1"));
  // The next post needs the new password.
  EXPECT_EQ(thrown([&] { handleConfigForm("password=Right1\nlogLevel=4\n", c); }), "Invalid password");
  handleConfigForm("password=Better 2\nlogLevel=4\n", c);
  EXPECT_NE(readFile(configFile()).find("logLevel=4"), std::string::npos);
  // Eight characters are enough, whatever bytes they take.
  handleConfigForm("password=Better 2\nnewPassword=\xc3\xa4ight 8 \nnewPassword2=\xc3\xa4ight 8 \n", c);
  // The letter ä takes two bytes but is one character: with i, g, h, t, blank, 8 and the last
  // blank that makes eight characters in nine bytes. The final blank belongs to the password.
  EXPECT_TRUE(c.checkAdminPassword("\xc3\xa4ight 8 "));
}

TEST_F(ConfigEditorTest, ReadsFieldsByTheFormRules) {
  Config& c = loadWithPassword("logLevel=3\n");
  // A word without "=" is skipped, the next word is a name; values keep
  // blanks and "="; a line starting with "=" is ignored.
  handleConfigForm("  password=Right1\nstray organization\ncdrecordArgs=-v  gracetime=3\n=5\nmkisofsArgs =-J\n", c);
  // A value runs to the end of its line, so both blanks and the text gracetime=3 stay part of
  // cdrecordArgs.
  c.withItem(key::cdrecordArgs,
             [](const ConfigItem& item) { EXPECT_EQ(item.fileValue->toString(), "-v  gracetime=3"); });
  // The blank before the equals sign does not become part of the name.
  c.withItem(key::mkisofsArgs, [](const ConfigItem& item) { EXPECT_EQ(item.fileValue->toString(), "-J"); });
  // Still the default 9: the gracetime=3 in the form was inside another field's value.
  c.withItem(key::gracetime, [](const ConfigItem& item) { EXPECT_EQ(item.fileValue->toString(), "9"); });
}

TEST_F(ConfigEditorTest, PostsNeverReachTheLogWithPasswords) {
  // debug=POST switches on the logging of posts, without which there would be nothing to search.
  Config& c = loadWithPassword("logLevel=3\ndebug=POST\nlogDir=" + path("log") + "\n");
  // The log is opened after the load, when logDir already points into the test installation.
  theLog.open(false);
  handleConfigForm("password=Right1\nlogLevel=4\nnewPassword=Hidden99\nnewPassword2=Hidden99\n", c);
  EXPECT_THROW(handleConfigForm("password=Wrong7\nlogLevel=5\n", c), Exception);
  // Hand-made posts may spell the fields otherwise.
  EXPECT_THROW(handleConfigForm("PASSWORD=Upper3\nNewPassword=Mixed5\nlogLevel=5\n", c), Exception);
  std::string log = readFile(path("log/log"));
  // These two checks prove that posts really were logged. Otherwise the search for passwords below
  // would also pass on an empty log.
  EXPECT_NE(log.find("POST"), std::string::npos) << log;
  EXPECT_NE(log.find("logLevel=4"), std::string::npos) << log;
  // Hidden9 is the beginning of Hidden99, so a password cut by one character would be found too.
  for (const char* secret : {"Right1", "Hidden9", "Wrong7", "Upper3", "Mixed5"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ConfigEditorTest, SpeedSelectOffersTheMediumsSpeeds) {
  Config& c = load("");
  // The list depends on the medium: up to 64 for the CD kinds, 32 for DVD and 8 for the writable
  // DVD kinds.
  struct Case {
    const char* medium;
    int speed;
    std::vector<int> offered;
  } cases[] = {
      {"CD", 48, {1, 2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64}},
      {"CD-R", 5, {1, 2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64}},
      {"CD-RW", 0, {1, 2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64}},
      {"DVD", 16, {1, 2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32}},
      {"DVD-R", 8, {1, 2, 4, 6, 8}},
      {"DVD-RW", 2, {1, 2, 4, 6, 8}},
      {"DVD+R", 4, {1, 2, 4, 6, 8}},
      {"DVD+RW", 1, {1, 2, 4, 6, 8}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.medium);
    std::string name = std::string("device.ARD-1.") + k.medium;
    // The item must exist before speedSelect is called, as the error for device.NONE-1 below
    // shows.
    c.ensureIntegerItem(name.c_str(), k.speed);
    std::string html = speedSelect("device.ARD-1", k.medium, c).str();
    EXPECT_TRUE(html.starts_with("<select name=\"" + name + "\" size=\"1\"><option value=\"0\">-</option>"));
    EXPECT_TRUE(html.ends_with("</select>\n"));
    std::vector<int> offered;
    int selected = 0;
    for (size_t p = html.find("<option", 1); p != std::string::npos; p = html.find("<option", p + 1)) {
      std::string option = html.substr(p, html.find("</option>", p) - p);
      // The closing quote in the pattern matters: value="0" skips only the entry shown as a dash,
      // not 10 or 20.
      if (option.find("value=\"0\"") != std::string::npos) continue;
      // Adding 7 steps over value=" and stoi stops at the closing quote, so value="16" gives 16.
      int value = std::stoi(option.substr(option.find("value=\"") + 7));
      EXPECT_TRUE(option.ends_with("\">" + std::to_string(value) + "x")) << option;
      offered.push_back(value);
      if (option.starts_with("<option selected value=")) selected = value;
    }
    EXPECT_EQ(offered, k.offered);
    // With speed 5 no option is marked, so selected stays 0, as it does for speed 0.
    EXPECT_EQ(selected, k.speed == 5 ? 0 : k.speed);  // 5 is no offered speed
  }
  EXPECT_EQ(thrown([&] { speedSelect("device.NONE-1", "CD", c); }), "device.NONE-1.CD does not exist");
  // An item of this name exists but holds text, which must give a different error from a missing
  // one.
  c.addItem(std::make_unique<ConfigItem>("device.TXT-1.CD", String("8")));
  EXPECT_EQ(thrown([&] { speedSelect("device.TXT-1", "CD", c); }), "Integer expected");
}

TEST_F(ConfigEditorTest, WriterSpeedTableHasARowPerWriter) {
  Config& c = load("");
  EXPECT_EQ(writerSpeedTable(c), "");
  Writer w;
  w.key = "device.ARDSIMCD-RW-1";
  w.displayName = "ARDSIM CD-RW";
  // Each row asks for a speed of every medium, so all these items are needed before the table is
  // built.
  for (const char* medium : kMediumNames) c.ensureIntegerItem((String::tmp + w.key + "." + medium).cString(), 0);
  // The same writer is listed twice. The row numbers 1 and 2 must therefore come from the position
  // in the list, not from the key.
  c.setWriters({w, w});
  std::string html = writerSpeedTable(c).str();
  const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  EXPECT_TRUE(html.starts_with("<tr>" + cell + "1</td>" + cell + "ARDSIM CD-RW</td>" + cell + "<select name=\"" +
                               "device.ARDSIMCD-RW-1.CD\""));
  EXPECT_NE(html.find("</tr><tr>" + cell + "2</td>"), std::string::npos);
  EXPECT_TRUE(html.ends_with("</select>\n</td></tr>"));
  size_t selects = 0;
  for (size_t p = html.find("<select"); p != std::string::npos; p = html.find("<select", p + 1)) ++selects;
  // Two rows with eight media each give sixteen selects.
  EXPECT_EQ(selects, 16u);
  // A missing speed item ends the table with its error.
  Writer other;
  other.key = "device.OTHER-1";
  c.setWriters({other});
  EXPECT_EQ(thrown([&] { writerSpeedTable(c); }), "device.OTHER-1.CD does not exist");
}

TEST_F(ConfigEditorTest, ConfigurationPageShowsTheSettings) {
  Config& c = load("organization=Disc <b>Works</b>\n");
  std::string page = configurationPage(c).str();
  EXPECT_TRUE(
      page.starts_with("<html>\n<head><title>Configuration of ARDserver</title></head><body>\n\n"
                       "<h1># Configuration of ARDserver</h1>\n\n<h2># 1. Features</h2>\naudioCDSupport = on<br>\n"));
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
  EXPECT_NE(page.find("<h2># 7. Options</h2>\n"), std::string::npos);
  EXPECT_NE(page.find("portNo = 12411<br>\n"), std::string::npos);
  EXPECT_NE(page.find("organization = Disc <b>Works</b><br>\n"), std::string::npos);
  // The page leaves out user and group, while the file text written from the same configuration
  // has them, as the last check shows.
  EXPECT_EQ(page.find("user = "), std::string::npos);
  EXPECT_EQ(page.find("group = "), std::string::npos);
  ConfigText file;
  writeConfiguration(file, c);
  EXPECT_NE(file.text.find("\ngroup=root\nuser=root\nportNo=12411\n"), std::string::npos);
}

TEST_F(ConfigEditorTest, GeneratedFilesReportTheirPath) {
  Config& c = load("");
  ::unlink(path("conf/greeting").c_str());
  ::mkdir(path("conf/greeting").c_str(), 0755);
  // A directory in place of the greeting makes creating the file fail, and the message must name
  // the full path.
  EXPECT_EQ(thrown([&] { createGreetingFile(c); }), "Cannot create " + path("conf/greeting"));
  ::unlink(path("conf/waitForCD").c_str());
  createWaitForCDFile(c);
  // The name $reservedMinutes must reach the file as it stands, not replaced by a number.
  EXPECT_NE(readFile(path("conf/waitForCD")).find("$reservedMinutes"), std::string::npos);
  takeFileValuesAsEditorValues(c);
}

}  // namespace
