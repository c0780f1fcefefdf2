/*
 * Runs a table of strings through isPlainMailAddress and compares the verdict with the one written
 * beside each. Accepted rows range from common forms to a bare host name, UTF-8 bytes and unusual
 * punctuation; the others pin down what is turned away, such as a leading dash, spaces, control
 * bytes and quoting. Two rows mark the length limit: 64 + 1 + 189 = 254 bytes pass, 255 do not.
 */
#include "server/MailAddress.h"

#include <gtest/gtest.h>
#include <string>

TEST(MailAddress, OnlyPlainAddressesPass) {
  // A std::string, because one row holds a NUL byte: built with its length of 15 it stays whole,
  // where a char pointer would end after the first letter.
  struct Case {
    std::string address;
    bool plain;
  } cases[] = {
      {"alice@example.org", true},
      {"a.b+tag@mail.example.org", true},
      {"o'hara@example.org", false},
      {"x_y-z!#$%&*=?^{}~@example-host.org", true},
      {"user@localhost", true},
      {"jos\xc3\xa9@b\xc3\xbc"
       "cher.example",
       true},
      {std::string(64, 'a') + "@" + std::string(189, 'b'), true},  // 254 bytes
      {std::string(64, 'a') + "@" + std::string(190, 'b'), false},
      {"", false},
      {"plain", false},
      {"@example.org", false},
      {"a@", false},
      {"a@@example.org", false},
      {"a@b@example.org", false},
      {"-oQ/tmp/x@example.org", false},
      {"-f", false},
      {"+folder@example.org", false},
      {".a@example.org", false},
      {"|touch /tmp/x", false},
      {"|cmd@example.org", false},
      {"/tmp/mailbox", false},
      {"a/b@example.org", false},
      {"a@example.org/x", false},
      {"a b@example.org", false},
      {"a@b -oQ/tmp/x c@d", false},
      {"a@example.org\nc@d", false},
      {"a@example.org\r", false},
      {std::string("a\0b@example.org", 15), false},
      {"a\x7f@example.org", false},
      {"a\t@example.org", false},
      {"\"a b\"@example.org", false},
      {"a\\b@example.org", false},
      {"a@example.org,b@example.org", false},
      {"a@example.org;reboot", false},
      {"Name <a@example.org>", false},
      {"a@example.org (comment)", false},
      {"a@[127.0.0.1]", false},
      {"a:b@example.org", false},
      {"a@-example.org", false},
      {"a@example-.org", false},
      {"a@example..org", false},
      {"a@.example.org", false},
      {"a@example.org.", false},
      {"a@exa_mple.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isPlainMailAddress(c.address), c.plain);
  }
}
