/*
 * Checks that hashing and verifying fit together, that verifying also accepts stored clear text,
 * and that the constant-time comparison gives the same answers as plain equality. The tests call
 * free functions and share no state.
 */
#include "config/Password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include "ConfigTestSupport.h"

namespace {

TEST(Password, HashesWithTheSystemsPreferredMethod) {
  std::optional<String> first = password::hash("s3cret");
  std::optional<String> second = password::hash("s3cret");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->startsWith("$")) << first->str();
  EXPECT_NE(*first, *second);  // a fresh salt each time
  EXPECT_TRUE(password::verify("s3cret", *first));
  // The salts differ, so verifying has to take the salt from the stored hash it is given.
  EXPECT_TRUE(password::verify("s3cret", *second));
  EXPECT_FALSE(password::verify("s3cre", *first));
  EXPECT_FALSE(password::verify(*first, *first));
}

TEST(Password, VerifiesStoredForms) {
  struct Case {
    const char* name;
    // An owning string is needed: crypt returns a pointer to static storage that its next call
    // overwrites, and two rows call it.
    std::string stored;
    const char* text;
    bool matches;
  } cases[] = {
      {"legacy clear text", "ABCDEFGH", "ABCDEFGH", true},
      {"legacy clear text, other case", "ABCDEFGH", "abcdefgh", false},
      {"legacy clear text, prefix", "ABCDEFGH", "ABCDEFG", false},
      {"empty clear text", "", "", true},
      {"sha-512 hash", crypt("old pass", "$6$saltsalt$"), "old pass", true},
      {"sha-512 hash, wrong text", crypt("old pass", "$6$saltsalt$"), "old pas", false},
      {"clear text that looks like no hash", "$notahash", "$notahash", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Stored text that is no valid hash is compared as clear text, even when it begins with "$".
    EXPECT_EQ(password::verify(k.text, String(k.stored)), k.matches);
  }
}

TEST(Password, ConstantTimeEqualityIsEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"", "", true},       {"a", "", false},      {"", "a", false},
               {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "abcd", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.a) + "|" + k.b);
    EXPECT_EQ(password::equalConstantTime(k.a, k.b), k.equal);
  }
}

}  // namespace
