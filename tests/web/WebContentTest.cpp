// The installed web content: every page renders in both languages, every
// text it (or a status block) marks for translation has an English and a
// German text, and every help page a configuration hint points to exists.
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>

#include "WebFixture.h"
#include "queues/WriterTable.h"
#include "status/Status.h"
#include "web/Templates.h"

namespace fs = std::filesystem;
using webtest::contains;

namespace {

// The pages of the source tree, found relative to the test data, so the tests see the files as
// they are maintained.
const std::string kWww = std::string(ARD_TEST_DATA) + "/../../www";

// Points httpDir at the real pages in place of the files a test would write itself.
class WebContent : public webtest::Installation {
 protected:
  std::string configText() override { return "logLevel=2\nhttpDir=" + kWww + "\n"; }

  // Cuts the directory off each path, which leaves a URI with its leading slash, such as
  // "/config/tools.html". Directory iteration has no fixed order, so sorting keeps the runs
  // comparable.
  std::vector<std::string> pages() {
    std::vector<std::string> uris;
    for (const auto& entry : fs::recursive_directory_iterator(kWww))
      if (entry.path().extension() == ".html")
        uris.push_back(entry.path().string().substr(fs::path(kWww).string().size()));
    std::sort(uris.begin(), uris.end());
    return uris;
  }
};

// Collects the texts between the tags, each once. The pattern stops at "<", so a marked text with
// markup inside would not be found.
std::set<std::string> keysIn(const std::string& text) {
  std::set<std::string> keys;
  static const std::regex tag("<i18n>([^<]*)</i18n>");
  for (std::sregex_iterator it(text.begin(), text.end(), tag), end; it != end; ++it) keys.insert((*it)[1]);
  return keys;
}

}  // namespace

// Gathers keys from the files and from blocks made in code, then looks each one up in both message
// files. A key without an entry would show up untranslated in the page, with no error.
TEST_F(WebContent, EveryMarkedTextHasEnglishAndGerman) {
  std::set<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(kWww)) {
    std::string ext = entry.path().extension().string();
    // Pictures and property files are not templates. The others are read whatever their extension,
    // since parts like "head" and "footer" have none.
    if (!entry.is_regular_file() || ext == ".png" || ext == ".svg" || ext == ".properties") continue;
    for (const std::string& k : keysIn(webtest::readFile(entry.path().string()))) keys.insert(k);
  }
  // What the status blocks and the About page mark, in every state.
  std::vector<Writer> writers(8);
  // One writer for each state from 0 to 7, so that a single rendering brings up the texts of all
  // of them.
  for (size_t i = 0; i < writers.size(); ++i) writers[i].displayName = "Drive";
  config().setWriters(writers);
  for (int i = 0; i < 8; ++i) writerTable().at(i).state = i;
  status().addSession("20240101", " 10:00:00", "u@h", 10, "OK");
  std::string blocks = status().writersBlock().str() + status().connectionsBlock().str() +
                       status().sessionsBlock().str() + status().statisticsBlock().str() + status().storeBlock().str() +
                       status().aboutPage().str() + web::configErrorBox(100, "x", "y", "/");
  // The sessions block is rendered a second time with showUsers off, to catch texts that depend on
  // the setting.
  config().withItem(key::showUsers, [](ConfigItem& i) { i.activeValue = std::make_unique<Boolean>(false); });
  status().addSession("20240101", " 10:00:00", "u@h", 10, "OK");
  blocks += status().sessionsBlock().str();
  // Takes the states back before the writers are removed, so that no drive is left busy in the
  // table.
  for (int i = 0; i < 8; ++i) writerTable().at(i).state = kFree;
  config().setWriters({});
  for (const std::string& k : keysIn(blocks)) keys.insert(k);
  // Guards against a test that passes because it found nothing: with an empty set the loops below
  // would check no key at all.
  EXPECT_GT(keys.size(), 100u);

  // The file without a suffix holds the English texts.
  for (const char* file : {"messages", "messages_de"}) {
    std::string text = webtest::readFile(kWww + "/" + file);
    for (const std::string& key : keys) {
      SCOPED_TRACE(std::string(file) + ": " + key);
      EXPECT_TRUE(web::lookupProperty(text, key).has_value());
    }
  }
}

TEST_F(WebContent, EveryPageRendersInBothLanguages) {
  // Placeholders that have to be filled in on every page; one left over would be shown to the user
  // as it stands.
  static const std::regex leftover(
      "@(PORT|PRODUCT|VERSION|LANGUAGE|COUNTRY|CONFIGDIR|HTTPDIR|AUTHOR|AUTHORHOME|"
      "PROJECTHOME|STATUSNO|GROUP|USER|LOCALES|SERVER)@");
  // The page says the language its texts are in: English for a browser
  // that names no language, or only one the pages do not have.
  struct Case {
    // Null sends no Accept-Language header at all, which is not the same as an empty one.
    const char* acceptLanguage;
    const char* lang;
  } cases[] = {{"de", "de"}, {"en", "en"}, {nullptr, "en"}, {"fr-CA", "en"}, {"de-DE,de;q=0.9", "de"}};
  for (const std::string& uri : pages()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(uri + " " + (c.acceptLanguage ? c.acceptLanguage : "(none)"));
      std::string headers = "Host: burner\r\n";
      if (c.acceptLanguage) headers += std::string("Accept-Language: ") + c.acceptLanguage + "\r\n";
      webtest::Answer a = webtest::exchange(webtest::get(uri, headers));
      ASSERT_EQ(a.statusLine(), "HTTP/1.0 200 OK");
      std::string body = a.body();
      bool german = std::string(c.lang) == "de";
      EXPECT_TRUE(body.starts_with("<!DOCTYPE")) << body.substr(0, 80);
      EXPECT_FALSE(contains(body, "<i18n>"));
      EXPECT_FALSE(std::regex_search(body, leftover)) << body;
      // Exactly one style block and one page header: a second would mean that a shared part was
      // put in twice, none that its marker was missed.
      EXPECT_EQ(webtest::count(body, "<style>"), 1);
      EXPECT_EQ(webtest::count(body, "<header class=\"top\">"), 1);
      EXPECT_TRUE(contains(body, "</footer>"));
      EXPECT_TRUE(contains(body, "alt=\"Logo\""));
      // The byte F6 is "ö" in Latin-1 and cannot occur in UTF-8, so finding it means that a text
      // went out in the wrong encoding.
      EXPECT_FALSE(contains(body, "\xF6"));
      // The About page's markup is made in code, whole.
      if (uri != "/about.html") {
        EXPECT_TRUE(contains(body, std::string("<html lang=\"") + c.lang + "\">"));
      }
      EXPECT_TRUE(
          contains(body, german ? "die Entwickler von ardentis</a></footer>" : "the ardentis developers</a></footer>"));
      // Checked for German alone: the word has to come from the translated parts of the page.
      if (german) {
        EXPECT_TRUE(contains(body, "Konfiguration"));
      }
    }
  }
}

// The list is kept by hand. A page that a new hint points to has to be added here, or nothing
// notices when it is missing.
TEST_F(WebContent, HintPagesExist) {
  const char* hints[] = {"/config/error/cdrecord.html",
                         "/config/error/cdrdao.html",
                         "/config/error/mkisofs.html",
                         "/config/error/noOriginalCdrecord.html",
                         "/config/error/resmgrPatch.html",
                         "/config/error/dvd+rw-tools.html",
                         "/config/error/mpg123.html",
                         "/config/error/ogg123.html",
                         "/config/error/sox.html",
                         "/config/error/help.html",
                         "/config/general.html",
                         "/config/directories.html",
                         "/config/tools.html",
                         "/config/support.html",
                         "/support.html",
                         "/lumora/4pluginRSA/info.html",
                         "/lumora/4netscape/swing.html"};
  for (const char* hint : hints) {
    SCOPED_TRACE(hint);
    EXPECT_TRUE(fs::is_regular_file(kWww + hint));
  }
}

// The code finds its places in a page by these exact texts. If one is changed in a file, the block
// or field is left out without an error, so each file is held to the markers it needs.
TEST_F(WebContent, MarkersThePagesNeed) {
  struct Case {
    const char* file;
    std::vector<std::string> markers;
  } cases[] = {
      {"status.html",
       {"@STATUSNO@", "<!-- CDROMs -->", "<!-- connects -->", "<!-- sessions -->", "<!-- statistics -->",
        "<!-- store -->", "<!-- writers -->", "/status.html?interval=", "<script src=\"/status.js\" defer>",
        "<link rel=\"stylesheet\" href=\"/status.css\">", "<p id=\"live\""}},
      {"config.html", {"<!-- config -->"}},
      {"config/drives.html", {"<!-- writers -->", "<!-- writeBox -->", "<!-- menu -->"}},
      {"config/support.html", {"<!-- log -->", "<!-- writeBox -->"}},
      {"config/writeBox", {"name=\"password\"", "<!-- passwordError -->"}},
      {"config/password.html", {"name=\"newPassword\"", "name=\"newPassword2\""}},
      {"header", {"<body>", "<!-- logo -->"}},
      {"head", {"<head>", "charset=\"utf-8\""}},
      {"footer", {"</body>"}},
      {"lumora/lumora.jnlp", {"<argument>"}},
  };
  for (const Case& c : cases) {
    // Reads the file itself and not the served page, where the markers have already been replaced.
    std::string text = webtest::readFile(kWww + "/" + c.file);
    for (const std::string& marker : c.markers) {
      SCOPED_TRACE(std::string(c.file) + ": " + marker);
      EXPECT_TRUE(contains(text, marker));
    }
  }
  // The language choice goes by the existence of files with such names, so a renamed one would
  // switch its language off.
  EXPECT_TRUE(fs::is_regular_file(kWww + "/lumora/i18n/Messages_de.properties"));
  EXPECT_TRUE(fs::is_regular_file(kWww + "/lumora/i18n/Messages_en.properties"));
  // A PNG file starts with the byte 89 (hex), followed by these three letters, so the comparison
  // begins at offset 1.
  EXPECT_EQ(webtest::readFile(kWww + "/penguin.png").substr(1, 3), "PNG");
}
