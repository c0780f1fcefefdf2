/*
 * Checks how server lines are taken apart and looked up: parseLine splits off the code, isFinal
 * tells whether a line ends a reply, and Reply and Greeting search the collected texts for words
 * and numbers. The objects are filled by hand, so no connection is needed.
 */
#include "Reply.h"

#include <gtest/gtest.h>

#include "Client.h"

using ardclient::Line;
using ardclient::parseLine;

TEST(Reply, LinesSplitIntoCodeAndText) {
  struct Case {
    std::string raw;
    Line line;
    bool final;
  };
  // The whole first word is the code, so "OKAY" and "ERROR" do not end a reply. A trailing CR is
  // dropped, and a line without a blank gets an empty text.
  const Case cases[] = {
      {"OK connected", {"OK", "connected"}, true},
      {"OK ", {"OK", ""}, true},
      {"OK", {"OK", ""}, true},
      {"ERR no open session", {"ERR", "no open session"}, true},
      {"ERR 1 users (the maximum) are already connected", {"ERR", "1 users (the maximum) are already connected"}, true},
      {"OK cdrecord success\r", {"OK", "cdrecord success"}, true},
      {"HINT percentDone 42", {"HINT", "percentDone 42"}, false},
      {"INFO ", {"INFO", ""}, false},
      {"199 1 ARDSIM W1 free", {"199", "1 ARDSIM W1 free"}, false},
      {"OKAY then", {"OKAY", "then"}, false},
      {"ERROR x", {"ERROR", "x"}, false},
      {"", {"", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Line l = parseLine(c.raw);
    EXPECT_EQ(l, c.line);
    EXPECT_EQ(ardclient::isFinal(l), c.final);
  }
}

TEST(Reply, HintNumbersAndTexts) {
  ardclient::Reply r;
  // The INFO line and "filesx 1" are decoys: "files" must still give 12.
  r.lines = {{"HINT", "files 12"}, {"HINT", "tracks 3"}, {"INFO", "files 99"}, {"HINT", "filesx 1"}};
  EXPECT_EQ(r.hintNumber("files"), 12);
  EXPECT_EQ(r.hintNumber("tracks"), 3);
  EXPECT_EQ(r.hintNumber("size"), std::nullopt);
  EXPECT_EQ(r.texts("HINT").size(), 3u);
  EXPECT_EQ(r.texts("INFO"), std::vector<std::string>{"files 99"});
}

TEST(Reply, GreetingCapabilities) {
  ardclient::Greeting g;
  g.hints = {"anonymousUse", "defaultSpeed 4 4 2", "maxSpeed 8", "mp3", "DVD-R DVD-RW DVD+R DVD+RW", "verify"};
  struct Case {
    std::string word;
    bool has;
  };
  // Whole words of a hint count, at any position: "DVD" does not match "DVD-R", while "8" is found
  // in "maxSpeed 8".
  const Case cases[] = {{"mp3", true},  {"ogg", false},   {"DVD+R", true},    {"DVD+RW", true},
                        {"DVD", false}, {"verify", true}, {"maxSpeed", true}, {"8", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(g.has(c.word), c.has);
  }
  EXPECT_EQ(g.number("maxSpeed"), 8);
  EXPECT_EQ(g.number("maxCopies"), std::nullopt);
  EXPECT_EQ(g.number("defaultSpeed"), std::nullopt);  // three numbers, not one
}

TEST(Reply, IntegersMustFillTheText) {
  struct Case {
    std::string text;
    std::optional<long long> value;
  };
  // Blanks around the number are allowed, but not inside it. A number too large for long long
  // gives no value instead of a clamped one.
  const Case cases[] = {{"42", 42},           {" 7 ", 7},         {"-1", -1},
                        {"4x", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt},
                        {"1 2", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ardclient::parseInteger(c.text), c.value);
  }
}
