#include "Escape.h"

#include <gtest/gtest.h>
#include <stdexcept>

using ardclient::decodeName;
using ardclient::escapeArgument;

TEST(Escape, ArgumentsTravelWithoutBlanksOrRawBytes) {
  struct Case {
    std::string plain;
    std::string wire;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"%41", "%2541"},  // a literal "%41" must not arrive as "A"
      {"tab\there", "tab%09here"},
      {"line\nend", "line%0Aend"},
      {"dir/sub/file.txt", "dir/sub/file.txt"},
      {"!~", "!~"},
      {"\x7f", "%7F"},
      {"caf\xc3\xa9", "caf%u00E9"},                  // two-byte UTF-8
      {"\xe2\x82\xac 5", "%u20AC%205"},              // three-byte UTF-8
      {"\xe6\x97\xa5\xe6\x9c\xac", "%u65E5%u672C"},  // CJK
      {"caf\xe9", "caf%E9"},                         // Latin-1 byte: not UTF-8, sent as a byte
      {"\xc3", "%C3"},                               // a cut sequence
      {"\xc0\xaf", "%C0%AF"},                        // overlong form
      {"\xed\xa0\x80", "%ED%A0%80"},                 // a surrogate
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(escapeArgument(c.plain), c.wire);
  }
}

TEST(Escape, CharactersBeyondFourHexDigitsAreRefused) {
  EXPECT_THROW(escapeArgument("smile \xf0\x9f\x98\x80"), std::invalid_argument);
}

TEST(Escape, NamesFromTheServerDecodeToUtf8) {
  struct Case {
    std::string wire;
    std::string plain;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"100%25", "100%"},
      {"caf%E9", "caf\xc3\xa9"},  // a code point up to 255 comes as %XX
      {"caf%u00E9", "caf\xc3\xa9"},
      {"%u20AC", "\xe2\x82\xac"},
      {"%ue9ff", "\xee\xa7\xbf"},            // lower-case hex digits
      {"%F0%9F%98%80", "\xf0\x9f\x98\x80"},  // four-byte UTF-8 comes byte by byte
      {"%F0%20", "\xc3\xb0 "},               // no sequence after all: Latin-1
      {"50%", "50%"},                        // a cut escape stays as it came
      {"%zz", "%zz"},
      {"%u12", "%u12"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(decodeName(c.wire), c.plain);
  }
}

TEST(Escape, RoundTripOfValidUtf8) {
  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the split ends the hex escape before "e"
  const std::string names[] = {"a b c", "x%y",
                               "Gr\xc3\xbc\xc3\x9f"
                               "e",
                               "\xe2\x82\xac\xe2\x82\xac", "tab\t"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(decodeName(escapeArgument(n)), n);
  }
}
