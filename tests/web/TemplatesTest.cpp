/*
 * Tests the helpers that turn template files into pages: text replacement, form decoding, property
 * lookup, choice of language variants, translation, and filling in configuration values and check
 * boxes. Most tests walk a table of inputs and expected results, comparing the whole text so that
 * stray changes show too. The tests that need files write them into the web directory of a
 * temporary installation, and the configuration tests also set items and read the log. Plain
 * string helpers are tested without an installation.
 */
#include "web/Templates.h"

#include <gtest/gtest.h>

#include "WebFixture.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"

using webtest::contains;

namespace {

// Splits at commas and spaces and adds the words in order of preference. The comma appended to the
// header flushes the last word, and empty words are skipped, so "" gives an empty list. Quality
// values are not parsed here.
AcceptLanguage languages(const std::string& header) {
  AcceptLanguage list;
  std::string word;
  for (char c : header + ",") {
    if (c == ',' || c == ' ') {
      if (!word.empty()) list.add(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return list;
}

}  // namespace

// The search resumes behind the inserted text. Otherwise "a" to "aa" would find its own result
// forever, and "@@@@" would shrink to "@" instead of "@@". An empty pattern matches nothing and
// counts 0.
TEST(Replace, GoesOnAfterEachReplacement) {
  struct Case {
    const char* page;
    const char* pattern;
    const char* replacement;
    const char* result;
    int count;
  } cases[] = {
      {"a-a-a", "a", "aa", "aa-aa-aa", 3},
      {"<head><head>", "<head>", "<head>\n<meta>", "<head>\n<meta><head>\n<meta>", 2},
      {"@@@@", "@@", "@", "@@", 2},
      {"none here", "x", "y", "none here", 0},
      {"abc", "", "y", "abc", 0},
      {"abcabc", "abc", "", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::string page = c.page;
    EXPECT_EQ(web::replace(page, c.pattern, c.replacement), c.count);
    EXPECT_EQ(page, c.result);
  }
}

// Fields are split at "&" before the escapes count, so %26 stays an "&" within its value. A cut
// escape such as "%4" is kept as it is, one with wrong digits becomes "_", and so does each byte
// beyond ASCII: %C3%A4 gives two. Every kind of line break ends up as "\n".
TEST(PostedForm, Decoding) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"a=1&b=2", "a=1\nb=2"},
      {"name=two+words", "name=two words"},
      {"path=%2Fvar%2flog", "path=/var/log"},
      {"x=%4", "x=%4"},
      {"x=%", "x=%"},
      {"x=%zz!", "x=_!"},
      {"x=%C3%A4", "x=__"},
      {"a=1\r\nb=2\rc=3\n", "a=1\nb=2\nc=3\n"},
      {"a=%26&b=%3D", "a=&\nb=="},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(web::decodeForm(c.body), c.text);
  }
}

// A key has to match whole, so "plai" and "GB" find nothing, and the first of two equal keys wins.
// Blanks around "=" are dropped, those at the end of a value are kept. A backslash at the line's
// end joins the next line: "stops" takes in the empty line and ends there. Lines with "#" are not
// special, so "# comment" is a key like others.
TEST(Properties, Lookup) {
  const std::string text =
      "# comment = not this\n"
      "plain=value one\n"
      "spaced \t=  \tvalue two\n"
      "plainer = wrong\n"
      "GB written = GB geschrieben\n"
      "joined = first \\\nsecond\n"
      "stops = first\\\n\nnot this\n"
      "windows = line\r\n"
      "empty =\n"
      "twice = first\n"
      "twice = second\n"
      "atEnd = last \\\n";
  struct Case {
    const char* key;
    const char* value;  // nullptr: not found
  } cases[] = {
      {"plain", "value one"},
      {"spaced", "value two"},
      {"GB written", "GB geschrieben"},
      {"joined", "first second"},
      {"stops", "first"},
      {"windows", "line"},
      {"empty", ""},
      {"twice", "first"},
      {"plai", nullptr},
      {"GB", nullptr},
      {"# comment", "not this"},
      {"missing", nullptr},
      {"atEnd", "last "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto value = web::lookupProperty(text, c.key);
    if (c.value) {
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, c.value);
    } else {
      EXPECT_FALSE(value);
    }
  }
}

class TemplateFiles : public webtest::Installation {};

// The client's order decides, and the plain file counts as English: "en,de" gives the plain page
// although a German one exists, while "en-gb,de" goes on to German. A country variant is taken
// when the header names it. Without a match the plain file is used, and a missing file gives an
// empty text.
TEST_F(TemplateFiles, LanguageVariants) {
  web("index.html", "plain");
  web("index_de.html", "de");
  web("index_de_CH.html", "de_CH");
  web("head", "head");
  web("head_fr", "head fr");
  struct Case {
    const char* accept;
    const char* file;
    const char* result;
  } cases[] = {
      {"", "index.html", "plain"},      {"de", "index.html", "de"},    {"de-ch,de", "index.html", "de_CH"},
      {"de-at,de", "index.html", "de"}, {"de,en", "index.html", "de"}, {"en,de", "index.html", "plain"},
      {"en-gb,de", "index.html", "de"}, {"fr,de", "index.html", "de"}, {"fr", "head", "head fr"},
      {"de", "head", "head"},           {"de", "nothing.html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + " " + c.file);
    EXPECT_EQ(web::loadTemplate(languages(c.accept), httpDir() + "/" + c.file), c.result);
  }
}

// The language suffix goes before the extension of the file name. Taking the dot of the directory
// for one would look for "a_de.b/head".
TEST_F(TemplateFiles, DotsInDirectoriesAreNoExtension) {
  web("a.b/head", "head");
  web("a.b/head_de", "head de");
  EXPECT_EQ(web::loadTemplate(languages("de"), httpDir() + "/a.b/head"), "head de");
}

// For "fr,en,de", "one" comes from the French file and "two" from the English one. English ends
// the list, so "three" is not taken from German but from the plain messages file. A key found
// nowhere, like "four", stands for itself.
TEST_F(TemplateFiles, TranslationUsesLanguagesDownToEnglish) {
  web("messages_fr", "one = un\n");
  web("messages_en", "one = one (en)\ntwo = two (en)\n");
  web("messages_de", "one = eins\ntwo = zwei\nthree = drei\n");
  web("messages", "one = one\ntwo = two\nthree = three\n");
  struct Case {
    const char* accept;
    const char* result;
  } cases[] = {
      {"fr,en,de", "un two (en) three four"},
      {"de,fr", "eins zwei drei four"},
      {"", "one two three four"},
      {"it", "one two three four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    std::string page = "<i18n>one</i18n> <i18n>two</i18n> <i18n>three</i18n> <i18n>four</i18n>";
    web::translate(languages(c.accept), page, httpDir());
    EXPECT_EQ(page, c.result);
  }
}

// A text without a translation loses just its tags. An opening tag without an end is removed,
// while a closing tag without a start stays in the page.
TEST_F(TemplateFiles, TranslationEdgeCases) {
  struct Case {
    std::string page;
    std::string result;
  } cases[] = {
      {"<i18n>Solve</i18n>...", "Solve..."},
      {"a <i18n>open", "a open"},
      {"</i18n> <i18n></i18n>", "</i18n> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::string page = c.page;
    web::translateWith({}, page);
    EXPECT_EQ(page, c.result);
  }
  // 1200 marked texts with 200 left over: one call makes at most 1000 replacements.
  std::string many;
  for (int i = 0; i < 1200; ++i) many += "<i18n>k</i18n>";
  web::translateWith({"k = v\n"}, many);
  EXPECT_EQ(webtest::count(many, "<i18n>"), 200);
  EXPECT_EQ(many.substr(0, 3), "vvv");

  // A text that marks texts itself is translated in turn, within the bound.
  struct Nested {
    const char* properties;
    const char* page;
    const char* result;
  } nested[] = {
      {"outer = [<i18n>inner</i18n>]\ninner = in\n", "<i18n>outer</i18n>!", "[in]!"},
      {"self = <i18n>self</i18n>\n", "<i18n>self</i18n>", "<i18n>self</i18n>"},
  };
  for (const Nested& c : nested) {
    SCOPED_TRACE(c.properties);
    std::string page = c.page;
    web::translateWith({c.properties}, page);
    EXPECT_EQ(page, c.result);
  }
}

// What counts is whether a Messages file exists for the language; its content plays no part.
// "fr-ca" finds the file for fr_CA, with the country in capitals, but "fr" alone does not. Without
// a match both fields stay empty.
TEST_F(TemplateFiles, ChoosesTheFirstLanguageTheClientSpeaks) {
  web("lumora/i18n/Messages_de.properties", "x=y\n");
  web("lumora/i18n/Messages_fr_CA.properties", "x=y\n");
  struct Case {
    const char* accept;
    const char* language;
    const char* country;
  } cases[] = {
      {"it,de", "de", ""},
      {"fr-ca,de", "fr", "CA"},
      {"fr,it", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    webtest::Feed feed(std::string("GET / HTTP/1.0\r\nAccept-Language: ") + c.accept + "\r\n\r\n");
    HTTPRequest request(feed.stream());
    web::chooseLanguage(request, httpDir());
    EXPECT_EQ(request.language, c.language);
    EXPECT_EQ(request.country, c.country);
  }
}

class ConfigPageParts : public webtest::Installation {
 protected:
  std::string configText() override { return "logLevel=2\nmkisofsArgs=-V \"a<b\" & more\n"; }
  std::string channels() override { return "HTTPServer::serve"; }
  // Sets the editor's value from text, so a test can prepare an item without posting a form.
  void setEditor(const char* name, const char* text) {
    config().withItem(ConfigKey(name), [&](ConfigItem& item) { item.setEditorValueFromText(String(text)); });
  }
};

// Names are found in any case, and values are escaped for HTML. The password is filled in as empty
// even when set. An "@" within a value becomes "&#64;", so that @SERVER@ in the logo URL is not
// taken for a placeholder later. An "@" that opens no name is passed over, and the next one may
// still open one. Unknown names stay and are logged.
TEST_F(ConfigPageParts, ItemValues) {
  setEditor("password", "secret");
  struct Case {
    std::string page;
    std::string result;
  } cases[] = {
      {"<input value=\"@logLevel@\">", "<input value=\"2\">"},
      {"@LOGLEVEL@ and @logLevel@", "2 and 2"},
      {"@mkisofsArgs@", "-V &quot;a&lt;b&quot; &amp; more"},
      {"[@password@]", "[]"},
      {"@unknownItem@ stays", "@unknownItem@ stays"},
      {"mail a@example.org, level @logLevel@", "mail a@example.org, level 2"},
      {"@@logLevel@", "@2"},
      {"@growisofsSimulationPath@", "@growisofsSimulationPath@x"},
      {"@dvd+rw-formatSimulationPath@", "@dvd+rw-formatSimulationPath@"},
      {"@logoURL@", "http://&#64;SERVER&#64;:&#64;PORT&#64;/penguin.png"},
  };
  // This path depends on the machine, so the expected text in the table is a dummy, replaced here.
  // The index has to follow when cases are inserted before it.
  cases[7].result = config().getActiveValue(key::growisofsSimulationPath).str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::string page = c.page;
    web::fillItemValues(page);
    EXPECT_EQ(page, c.result);
  }
  EXPECT_TRUE(contains(log(), "HTTPServer::serve replace error: unknownItem does not exist")) << log();
}

// Browsers send nothing for an unchecked box, so the hidden field sends "off" for it. It comes
// first, so that "on" follows it when the box is checked. An item's name with "Error" gives its
// note, unescaped, or nothing when there is none. Comments that name no switch, such as logLevel,
// stay in the page.
TEST_F(ConfigPageParts, CheckBoxesAndNotes) {
  config().withItem(key::verify, [](ConfigItem& item) { item.editorNote = "<b>note</b>"; });
  setEditor("simulation", "on");
  setEditor("verify", "off");
  struct Case {
    std::string page;
    std::string result;
  } cases[] = {
      {"<!-- simulation -->",
       "<input type=\"hidden\" name=\"simulation\" value=\"off\"><input type=\"checkbox\" name=\"simulation\" "
       "value=\"on\" checked=\"checked\"> simulation"},
      {"<!-- verify -->|<!-- verify -->",
       "<input type=\"hidden\" name=\"verify\" value=\"off\"><input type=\"checkbox\" name=\"verify\" value=\"on\"> "
       "verify|<input type=\"hidden\" name=\"verify\" value=\"off\"><input type=\"checkbox\" name=\"verify\" "
       "value=\"on\"> verify"},
      {"<!-- verifyError -->", "<b>note</b>"},
      {"<!-- logLevel -->", "<!-- logLevel -->"},
      {"<!-- logLevelError -->", ""},
      {"<!-- menu --> <!-- Error -->", "<!-- menu --> <!-- Error -->"},
      {"<!-- a very long comment that is no name -->", "<!-- a very long comment that is no name -->"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::string page = c.page;
    web::fillCheckBoxes(page);
    EXPECT_EQ(page, c.result);
  }
}

// The editor says off but the effective setting is on: the box shows the effective one, and the
// log says so.
TEST_F(ConfigPageParts, UTF8BoxShowsWhatMkisofsCanDo) {
  setEditor("useUTF8", "off");
  config().setEffectiveUTF8(true);
  std::string page = "<!-- useUTF8 -->";
  web::fillCheckBoxes(page);
  EXPECT_TRUE(contains(page, "checked=\"checked\"")) << page;
  EXPECT_TRUE(contains(log(), "mkisofsWithUTF8=true"));
}

// Level 100 gives a red error, 95 a yellow warning. A hint that is a path or a web address becomes
// the link, while a plain sentence leads to the general help page. On the help page itself the
// link is left out, whatever the hint says.
TEST(ConfigErrorBox, ColoursAndLinks) {
  struct Case {
    int level;
    const char* hint;
    const char* uri;
    const char* colour;
    const char* label;
    const char* link;
  } cases[] = {
      {100, "/config/error/cdrecord.html", "/status.html", "\"#FF8080\"", "Error",
       "&nbsp;&nbsp;<a href=\"/config/error/cdrecord.html\"><i18n>Solve</i18n>...</a>"},
      {95, "Close all connections to ARDserver!", "/index.html", "\"#FFFF80\"", "Warning",
       "&nbsp;&nbsp;<a href=\"/config/error/help.html\"><i18n>Solve</i18n>...</a>"},
      {100, "http://example.org/help", "/", "\"#FF8080\"", "Error",
       "&nbsp;&nbsp;<a href=\"http://example.org/help\"><i18n>Solve</i18n>...</a>"},
      {100, "/config/tools.html", "/config/error/help.html", "\"#FF8080\"", "Error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(web::configErrorBox(c.level, "the text", c.hint, c.uri),
              std::string("<table bgcolor=") + c.colour +
                  " cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration " + c.label +
                  "</b></td></tr>\n<tr><td>the text" + c.link + "</td></tr>\n</table>\n<br>\n");
  }
  // Each text in square brackets is set in a grey box of its own; the brackets go.
  EXPECT_EQ(web::errorHelp("Try [a] and [b]"),
            "Try \n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\na\n</tr></td></table>\n and "
            "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\nb\n</tr></td></table>\n");
}
