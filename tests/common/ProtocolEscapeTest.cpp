// Both ends of the protocol's escaping against each other: what the client
// sends must reach the server as the bytes the user named, and what the
// server sends must show as the name it stored.
#include "common/ProtocolEscape.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
  std::string name;
  bool utf8;            // the server's name coding
  std::string arrives;  // the bytes the server stores
};

TEST(ProtocolEscape, ClientArgumentsReachTheServerAsTheNamedBytes) {
  const Case cases[] = {
      {"plain.txt", true, "plain.txt"},
      {"a b\tc\nd", true, "a b\tc\nd"},
      {"100% sure", true, "100% sure"},
      {"%41", true, "%41"},  // a literal escape stays literal
      {"back\\slash", true, "back\\slash"},
      {"!~\x7f", true, "!~\x7f"},
      {"Gr\u00fc\u00dfe", true, "Gr\u00fc\u00dfe"},
      {"\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac", true, "\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac"},
      {"caf\xe9", true, "caf\xc3\xa9"},  // a lone Latin-1 byte is taken as its code point
      {"", true, ""},
      {"Gr\u00fc\u00dfe", false, "Gr\xfc\xdf\x65"},
      {"caf\xe9", false, "caf\xe9"},
      {"\xe2\x82\xac", false, "_"},  // beyond Latin-1
      {std::string("nul\0byte", 8), false, "nul_byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name) + (c.utf8 ? " utf8" : " latin1"));
    std::string wire = protocol::escapeArgument(c.name);
    EXPECT_EQ(wire.find_first_of(" \t\r\n"), std::string::npos) << wire;
    EXPECT_EQ(protocol::decodeArgument(wire, c.utf8), c.arrives);
  }
}

TEST(ProtocolEscape, ServerNamesShowAsStoredOnTheClient) {
  struct Shown {
    std::string stored;
    std::string shown;
  };
  const Shown cases[] = {
      {"plain.txt", "plain.txt"},
      {"a b%c", "a b%c"},
      {"Gr\u00fc\u00dfe", "Gr\u00fc\u00dfe"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // four bytes travel one by one
      {"caf\xe9", "caf\xc3\xa9"},                // Latin-1 shows as its character
      {"", ""},
  };
  for (const Shown& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    std::string wire = protocol::encodeName(c.stored);
    EXPECT_EQ(wire.find_first_of(" \t\r\n"), std::string::npos) << wire;
    EXPECT_EQ(protocol::decodeName(wire), c.shown);
  }
}

TEST(ProtocolEscape, ANameGoesToTheServerAndBackUnchanged) {
  const std::string names[] = {"a b c", "x%y",         "%u20AC", "Gr\u00fc\u00dfe", "\xe2\x82\xac\xe2\x82\xac",
                               "tab\t", "\xef\xbf\xbd"};
  for (const std::string& n : names) {
    SCOPED_TRACE(testing::PrintToString(n));
    std::string stored = protocol::decodeArgument(protocol::escapeArgument(n), true);
    EXPECT_EQ(protocol::decodeName(protocol::encodeName(stored)), n);
  }
}

}  // namespace
