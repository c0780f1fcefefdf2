/*
 * Follows settings from the configuration file and the environment through parseCommandLine into
 * an Invocation, where their effect is checked. The first tests find and read a real file in a
 * temporary directory, with a map in place of the process environment; the next passes a
 * hand-built environment array. The last two skip both readers and build Setting values directly,
 * so that only the level of each setting and the command line decide the result.
 */
#include "Settings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

#include "Cli.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace fs = std::filesystem;
using ardclient::Invocation;
using ardclient::Setting;
using ardclient::UsageError;

namespace {

// GoogleTest builds a new fixture for each test, so the directory and the variables start fresh
// there. Within one test they are shared by all the rows of a table.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tree_.path(); }

  ardclient::Environment env() {
    // An unset name gives nullptr, as getenv does, which keeps it apart from an empty value. The
    // map is looked up at each call through this, so a test may change vars_ between calls. The
    // pointer returned leads into the map and holds only until that entry changes.
    return [this](const char* name) -> const char* {
      auto it = vars_.find(name);
      return it == vars_.end() ? nullptr : it->second.c_str();
    };
  }
  std::string file(const std::string& text) {
    // The path is the same at each call, so a new text takes the place of the last one: read the
    // settings before writing the next file.
    std::string path = root_ + "/config";
    testsupport::writeFile(path, text);
    return path;
  }
  // The file's settings and the command line; what() of the usage error.
  std::string error(const std::string& text, const std::vector<std::string>& args = {"sessions"}) {
    // Reading and parsing share one try block, since either may refuse the settings. An empty
    // result means that both accepted them.
    try {
      ardclient::parseCommandLine(args, ardclient::readSettingsFile(file(text), env()));
    } catch (const UsageError& e) {
      return e.what();
    }
    return "";
  }

  static Setting fileSetting(const std::string& key, const std::string& value) {
    // The origin "config:1" is made up, which is enough because the tests using it compare no
    // messages. The last field is the one that counts: it ranks this value below the environment
    // and the command line.
    return Setting{key, value, "config:1", Setting::kFile};
  }
  static Setting envSetting(const std::string& key, const std::string& value) {
    return Setting{key, value, "ARDBURN_X", Setting::kEnvironment};
  }

  testsupport::TempTree tree_{"ardburn-settings"};
  std::string root_;
  // HOME serves both the default path of the file and a leading "~" in a value. The directory need
  // not exist, as the tests only compare the resulting paths.
  std::map<std::string, std::string> vars_{{"HOME", "/home/joe"}};
};

}  // namespace

TEST_F(SettingsTest, TheFileIsFoundWhereTheUserKeepsSettings) {
  struct Case {
    std::map<std::string, std::string> vars;
    // ARDBURN_CONFIG is the complete path of the file, while XDG_CONFIG_HOME gets
    // "/ardburn/config" added and HOME "/.config/ardburn/config". With none of them set the path
    // is empty.
    std::string path;
  } cases[] = {
      {{{"HOME", "/home/joe"}}, "/home/joe/.config/ardburn/config"},
      {{{"HOME", "/home/joe"}, {"XDG_CONFIG_HOME", "/srv/conf"}}, "/srv/conf/ardburn/config"},
      // A relative XDG_CONFIG_HOME is invalid and ignored.
      {{{"HOME", "/home/joe"}, {"XDG_CONFIG_HOME", "conf"}}, "/home/joe/.config/ardburn/config"},
      {{{"HOME", "/home/joe"}, {"ARDBURN_CONFIG", "/tmp/other"}}, "/tmp/other"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The whole map is replaced, not added to. Otherwise the fixture's HOME would remain and the
    // last row would not have an empty environment.
    vars_ = c.vars;
    EXPECT_EQ(ardclient::settingsFile(env()), c.path);
  }
}

TEST_F(SettingsTest, FileLinesBecomeSettings) {
  // Besides plain lines the text holds a comment, an empty line, blanks around a key and a value,
  // an equals sign without blanks and a CR before the last line break. None of these may end up in
  // a value: "4000" comes out bare and the timeout is still read as 0.
  std::string path = file(
      "# ardburn\n"
      "\n"
      "host = burner.example.org\n"
      "  port=4000  \n"
      "user = joe\n"
      "password-file = joe.pw\n"
      "timeout = 0\r\n");
  Invocation i = ardclient::parseCommandLine({"sessions"}, ardclient::readSettingsFile(path, env()));
  EXPECT_EQ(i.host, "burner.example.org");
  EXPECT_EQ(i.port, "4000");
  EXPECT_EQ(i.user, "joe");
  EXPECT_EQ(i.passwordFile, root_ + "/joe.pw");  // beside the configuration file
  EXPECT_EQ(i.timeoutSeconds, 0);

  // A path that begins with "~/" goes to HOME instead of the configuration file's directory. The
  // user line is needed, because a password file without a user is refused.
  path = file("user = joe\npassword-file = ~/pw/joe\n");
  EXPECT_EQ(ardclient::parseCommandLine({"sessions"}, ardclient::readSettingsFile(path, env())).passwordFile,
            "/home/joe/pw/joe");
  // A missing file counts as no settings and is no error, so a user without one can still run the
  // program.
  EXPECT_TRUE(ardclient::readSettingsFile(root_ + "/none", env()).empty());

  // The switches take yes or no; tls moves the default port, an authority
  // file lies beside the configuration file too.
  path = file("tls = Yes\nca = burner.pem\n");
  // "Yes" shows that capitals do not matter in a switch. No port is given, so TLS moves it from
  // 12411 to 12412.
  Invocation tls = ardclient::parseCommandLine({"sessions"}, ardclient::readSettingsFile(path, env()));
  EXPECT_TRUE(tls.tls);
  EXPECT_EQ(tls.caFile, root_ + "/burner.pem");
  EXPECT_EQ(tls.port, "12412");
  path = file("insecure = on\nport = 4000\n");
  // insecure turns TLS on by itself, but a port that was set stays as it is.
  Invocation insecure = ardclient::parseCommandLine({"sessions"}, ardclient::readSettingsFile(path, env()));
  EXPECT_TRUE(insecure.tls);
  EXPECT_TRUE(insecure.insecure);
  EXPECT_EQ(insecure.port, "4000");
  path = file("tls = off\nca = ~/ca.pem\n");
  EXPECT_EQ(ardclient::parseCommandLine({"sessions"}, ardclient::readSettingsFile(path, env())).caFile,
            "/home/joe/ca.pem");
}

TEST_F(SettingsTest, MistakesNameTheFileAndLine) {
  std::string f = root_ + "/config";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"host = a\ncolour = blue\n",
       f + ":2: unknown key \"colour\" (known: host, port, user, password-file, tls, ca, insecure, timeout)"},
      {"\n# comment\nport = 99999\n", f + ":3: port needs a number from 1 to 65535, not \"99999\""},
      {"port =\n", f + ":1: port needs a number from 1 to 65535, not \"\""},
      {"host\n", f + ":1: \"host\" is no setting (write key = value)"},
      {"= x\n", f + ":1: a value without a key"},
      {"timeout = soon\n", f + ":1: timeout needs a number from 0 to 86400, not \"soon\""},
      {"verbose = on\n",
       f + ":1: unknown key \"verbose\" (known: host, port, user, password-file, tls, ca, insecure, timeout)"},
      {"user =\n", f + ":1: user needs a value"},
      {"password-file = pw\n", "--password-file needs --user"},
      {"tls = maybe\n", f + ":1: tls needs yes or no, not \"maybe\""},
      {"tls =\n", f + ":1: tls needs yes or no, not \"\""},
      {"ca =\n", f + ":1: ca needs a value"},
      {"insecure = 2\n", f + ":1: insecure needs yes or no, not \"2\""},
      {"insecure = yes\nca = /ca.pem\n", "--insecure and --ca exclude each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error(c.text), c.message);
  }
  // A file that exists but cannot be read is no empty one.
  fs::create_directory(root_ + "/dir");
  EXPECT_THROW(ardclient::readSettingsFile(root_ + "/dir", env()), UsageError);
}

TEST_F(SettingsTest, TheEnvironmentNamesItsVariables) {
  // Names without the ARDBURN_ prefix are ignored, but an unknown name with it is an error, so
  // that a slip like HOTS for HOST is noticed. ARDBURN_CONFIG passes although it is no setting, as
  // it only says where the file is. An authority file or insecure turns TLS on and so moves the
  // default port to 12412; a port given beside it wins.
  struct Case {
    std::vector<std::string> environ;
    std::string message;  // empty: accepted
    std::string port;
  } cases[] = {
      {{"ARDBURN_PORT=4001", "PATH=/bin"}, "", "4001"},
      {{"ARDBURN_CONFIG=/x", "ARDBURN_HOST=h"}, "", "12411"},
      {{"ARDBURN_TLS=yes"}, "", "12412"},
      {{"ARDBURN_TLS=no"}, "", "12411"},
      {{"ARDBURN_CA=/ca.pem"}, "", "12412"},
      {{"ARDBURN_INSECURE=1", "ARDBURN_PORT=4001"}, "", "4001"},
      {{"ARDBURN_TLS=sure"}, "ARDBURN_TLS: tls needs yes or no, not \"sure\"", ""},
      {{"ARDBURN_PORT=x"}, "ARDBURN_PORT: port needs a number from 1 to 65535, not \"x\"", ""},
      {{"ARDBURN_HOTS=h"},
       "ARDBURN_HOTS names no setting (known: ARDBURN_HOST, ARDBURN_PORT, ARDBURN_USER, ARDBURN_PASSWORD_FILE, "
       "ARDBURN_TLS, ARDBURN_CA, ARDBURN_INSECURE, ARDBURN_TIMEOUT, ARDBURN_CONFIG)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<char*> environ;
    // The array has the form of the process's environ: char pointers, closed by a null pointer.
    // They lead into the strings of the row itself, so e has to stay a reference; a copy would be
    // gone after its turn of the loop and leave its pointer dangling.
    for (const std::string& e : c.environ) environ.push_back(const_cast<char*>(e.c_str()));
    environ.push_back(nullptr);
    try {
      Invocation i = ardclient::parseCommandLine({"sessions"}, ardclient::environmentSettings(environ.data()));
      // Getting here means the settings were accepted, so a row that expects a message fails at
      // this point. In the handler below a row that expects none fails on the comparison, which
      // leaves no row unchecked.
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(i.port, c.port);
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// An option beats the environment, which beats the file, which beats the
// default; a password file goes with the user named beside it.
TEST_F(SettingsTest, PrecedenceOfOptionEnvironmentAndFile) {
  // A password file is dropped when the user comes from a higher level than the file does: with
  // --user ann, joe's password file from the configuration must not be used for her. The other way
  // round it stays, so /e.pw from the environment serves joe from the file.
  struct Case {
    const char* name;
    std::vector<Setting> settings;
    std::vector<std::string> args;
    std::string host, user, passwordFile;
  } cases[] = {
      {"defaults", {}, {"sessions"}, "127.0.0.1", "", ""},
      {"file",
       {fileSetting("host", "f"), fileSetting("user", "joe"), fileSetting("password-file", "/f.pw")},
       {"sessions"},
       "f",
       "joe",
       "/f.pw"},
      {"environment over file", {fileSetting("host", "f"), envSetting("host", "e")}, {"sessions"}, "e", "", ""},
      {"option over both",
       {fileSetting("host", "f"), envSetting("host", "e")},
       {"--host", "o", "sessions"},
       "o",
       "",
       ""},
      {"another user on the command line is asked for his password",
       {fileSetting("user", "joe"), fileSetting("password-file", "/joe.pw")},
       {"--user", "ann", "sessions"},
       "127.0.0.1",
       "ann",
       ""},
      {"a password file of the environment goes with the file's user",
       {fileSetting("user", "joe"), envSetting("password-file", "/e.pw")},
       {"sessions"},
       "127.0.0.1",
       "joe",
       "/e.pw"},
      {"both on the command line",
       {fileSetting("user", "joe"), fileSetting("password-file", "/joe.pw")},
       {"--user", "ann", "--password-file", "/ann.pw", "sessions"},
       "127.0.0.1",
       "ann",
       "/ann.pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation i = ardclient::parseCommandLine(c.args, c.settings);
    EXPECT_EQ(i.host, c.host);
    EXPECT_EQ(i.user, c.user);
    EXPECT_EQ(i.passwordFile, c.passwordFile);
  }
}

// The switches follow the same order, and of an authority file and
// --insecure, which contradict each other, the higher level wins.
TEST_F(SettingsTest, TheHigherLevelDecidesHowTheServerIsChecked) {
  // Within one level an authority file and insecure are an error, as the test of mistakes shows;
  // across levels the lower one is dropped without a message. The port shows which default
  // applied, 12411 or 12412, unless one was remembered, like 5000. In the last row the environment
  // takes insecure back, yet TLS stays on.
  struct Case {
    const char* name;
    std::vector<Setting> settings;
    std::vector<std::string> args;
    bool tls;
    std::string caFile;
    bool insecure;
    std::string port;
  } cases[] = {
      {"tls from the file", {fileSetting("tls", "yes")}, {"drives"}, true, "", false, "12412"},
      {"the environment turns it off",
       {fileSetting("tls", "yes"), envSetting("tls", "no")},
       {"drives"},
       false,
       "",
       false,
       "12411"},
      {"the option turns it on", {envSetting("tls", "no")}, {"--tls", "drives"}, true, "", false, "12412"},
      {"a remembered port goes for TLS too",
       {fileSetting("port", "5000")},
       {"--tls", "drives"},
       true,
       "",
       false,
       "5000"},
      {"--ca over a remembered insecure",
       {fileSetting("insecure", "yes")},
       {"--ca", "/mine.pem", "drives"},
       true,
       "/mine.pem",
       false,
       "12412"},
      {"--insecure over a remembered authority",
       {fileSetting("ca", "/team.pem")},
       {"--insecure", "drives"},
       true,
       "",
       true,
       "12412"},
      {"the environment's authority over the file's insecure",
       {fileSetting("insecure", "yes"), envSetting("ca", "/env.pem")},
       {"drives"},
       true,
       "/env.pem",
       false,
       "12412"},
      {"insecure switched off again",
       {fileSetting("insecure", "yes"), envSetting("insecure", "no")},
       {"drives"},
       true,
       "",
       false,
       "12412"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation i = ardclient::parseCommandLine(c.args, c.settings);
    EXPECT_EQ(i.tls, c.tls);
    EXPECT_EQ(i.caFile, c.caFile);
    EXPECT_EQ(i.insecure, c.insecure);
    EXPECT_EQ(i.port, c.port);
  }
}
