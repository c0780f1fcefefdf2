/*
 * Checks how Accept-Language values become an ordered list of language codes with qualities, both
 * through a complete parsed request and through add() directly. entries() writes a list as one
 * text, so a single comparison covers codes, order and qualities.
 */
#include "web/AcceptLanguage.h"

#include <gtest/gtest.h>

#include "WebFixture.h"
#include "web/HTTPRequest.h"

namespace {

std::string entries(const AcceptLanguage& list) {
  std::string text;
  for (int i = 0; i < list.count(); ++i) {
    if (i) text += " ";
    text += list.at(i).code() + ":" + std::to_string(list.at(i).quality);
  }
  return text;
}

std::string parsedHeader(const std::string& value) {
  webtest::Feed feed("GET / HTTP/1.0\r\nAccept-Language: " + value + "\r\n\r\n");
  HTTPRequest request(feed.stream());
  return entries(request.languages);
}

}  // namespace

// The list is ordered by falling quality, equal ones staying in the order sent. A missing q counts
// as 100, so "en;q=0.5,fr" puts fr first. Malformed codes such as "a" or "1a" are dropped, while
// "de-1x" and "de-d" together leave one plain de.
TEST(AcceptLanguage, Header) {
  struct Case {
    const char* value;
    const char* entries;
  } cases[] = {
      {"de-de,de;q=0.8,en;q=0.5", "de_DE:100 de:80 en:50"},
      {"en;q=0.5,fr", "fr:100 en:50"},
      {"de_ch", "de_CH:100"},
      {"EN-us", "en_US:100"},
      {"da, en-gb;q=0.8, en;q=0.7", "da:100 en_GB:80 en:70"},
      {"a;q=0.5,de;q=0.55,fr;q=1,it;q=0.0", "fr:100 de:55 it:0"},
      {"x,1a,e1,de-1x,de-d", "de:100"},
      {"en;q=0.7,de;q=0.7,fr;q=0.7", "en:70 de:70 fr:70"},
      {"*", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parsedHeader(c.value), c.entries);
  }
}

TEST(AcceptLanguage, KeepsTwentyEntries) {
  AcceptLanguage list;
  // 21 codes for 20 places: "au" is the one left out.
  const char* codes[] = {"aa", "ab", "ac", "ad", "ae", "af", "ag", "ah", "ai", "aj", "ak",
                         "al", "am", "an", "ao", "ap", "aq", "ar", "as", "at", "au"};
  for (const char* code : codes) list.add(code);
  ASSERT_EQ(list.count(), 20);
  EXPECT_EQ(list.at(19).code(), "at");
  // Even the highest quality does not make a full list grow or move its first three entries.
  list.add("zz;q=1");
  EXPECT_EQ(list.count(), 20);
  EXPECT_EQ(list.locales().substr(0, 10), "aa, ab, ac");
}

TEST(AcceptLanguage, CopiesKeepTheirEntries) {
  AcceptLanguage list;
  list.add("de-at");
  list.add("en;q=0.3");
  AcceptLanguage copy(list);
  AcceptLanguage assigned;
  assigned = list;
  EXPECT_EQ(entries(copy), "de_AT:100 en:30");
  EXPECT_EQ(entries(assigned), "de_AT:100 en:30");
  // locales() lists the codes alone, without their qualities.
  EXPECT_EQ(list.locales(), "de_AT, en");
}
