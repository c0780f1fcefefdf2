// What the web API sends the protocol for a name or a text: the protocol's
// escape for what it can carry, nothing for what would arrive as another
// name (control characters, bytes of no character, characters beyond
// U+FFFF); and names sent back decoded into UTF-8.
#include <gtest/gtest.h>

#include "web/ProtocolLink.h"

TEST(ProtocolLinkArgument, EscapesWhatTheProtocolCarriesAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* argument;  // null: refused
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"Strand Süd.txt", "Strand%20S%u00FCd.txt"},
      {"100%", "100%25"},
      {"a/b c", "a/b%20c"},
      {"€", "%u20AC"},
      {"", ""},
      {"tab\there", nullptr},
      {"line\nend", nullptr},
      {"del\x7f", nullptr},
      {"\xff\xfe", nullptr},          // no UTF-8
      {"\xc3", nullptr},              // cut sequence
      {"\xc0\xaf", nullptr},          // overlong "/"
      {"\xed\xa0\x80", nullptr},      // a surrogate
      {"\xf0\x9f\x98\x80", nullptr},  // beyond U+FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> got = ProtocolLink::argument(c.text);
    if (c.argument) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.argument);
      EXPECT_EQ(got->find(' '), std::string::npos);
    } else {
      EXPECT_FALSE(got) << *got;
    }
  }
}

TEST(ProtocolLinkArgument, NamesComeBackAsTheyWereSent) {
  for (const char* name : {"Fotos/Über uns/Möwe.txt", "100% sure", "a b", "€uro"}) {
    SCOPED_TRACE(name);
    std::optional<std::string> sent = ProtocolLink::argument(name);
    ASSERT_TRUE(sent);
    EXPECT_EQ(ProtocolLink::decodeName(*sent), name);
  }
}
