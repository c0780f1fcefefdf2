// Accounts as a client from outside sees them: new accounts mail only to
// plain addresses and only for one-line user names, they are rationed per
// peer address and can be switched off; a login names exactly the account
// it spells; wrong passwords cost their peer more and more time, and no
// other peer waits for that.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "Harness.h"
#include "config/Accounts.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Connection;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class AccountSafety : public e2e::InstanceTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = InstanceTest::options();
    o.accounts = "alice:" + Accounts::hashPassword("secret").str() + ":\n" +
                 "team_a:" + Accounts::hashPassword("teamwork").str() + ":\n";
    o.config.insert(o.config.end(), extraConfig.begin(), extraConfig.end());
    return o;
  }
  std::vector<std::string> extraConfig;

  // A greeted connection at protocol 4 (escapes decoded, logins checked).
  std::unique_ptr<Connection> client(const std::string& from = "127.0.0.1") {
    auto c = instance().connect(Connection::Entry::kArdp, from);
    EXPECT_TRUE(c->greeting().ok());
    EXPECT_TRUE(c->command("setProtocol 4").ok());
    return c;
  }
  bool hasAccount(const std::string& user) {
    std::string text = e2e::runProgram({"/bin/cat", instance().accountsFile()}).output;
    return text.rfind(user + ":", 0) == 0 || text.find("\n" + user + ":") != std::string::npos;
  }
};

TEST_F(AccountSafety, OnlyPlainAddressesReachTheMailProgram) {
  struct Case {
    const char* user;
    const char* address;  // as sent at protocol 4
    const char* reply;
  };
  const Case cases[] = {
      {"pipe", "%7Ctouch%20/tmp/x", "ERR invalid mail address"},
      {"file", "/tmp/mailbox", "ERR invalid mail address"},
      {"slash", "a/b@example.org", "ERR invalid mail address"},
      {"option", "a@b%20-oQ/tmp/x%20c@d", "ERR invalid mail address"},
      {"lineend", "a@b%0Ac@d", "ERR invalid mail address"},
      {"quoted", "%22a%20b%22@example.org", "ERR invalid mail address"},
      {"list", "a@example.org,%7Ccmd", "ERR invalid mail address"},
      {"folder", "+inbox", "ERR invalid mail address"},
      {"dash", "-oProxy", "ERR invalid mail address"},
      {"noat", "nobody", "ERR invalid mail address"},
      {"nolocal", "@example.org", "ERR invalid mail address"},
      {"nodomain", "a@", "ERR invalid mail address"},
      {"twoats", "a@b@example.org", "ERR invalid mail address"},
      {"plain", "plain.user+tag@example.org", "OK added"},
  };
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    EXPECT_EQ(c->command(std::string("newAccount ") + k.user + " " + k.address).final, k.reply);
    EXPECT_EQ(hasAccount(k.user), std::string(k.reply) == "OK added");
  }
  // One mail, its address behind the end of the options.
  std::string mails = instance().mails();
  EXPECT_EQ(mails.rfind("ARGS: [-s] [ardentis Account] [--] [plain.user+tag@example.org]\nUser: plain, Password: ", 0),
            0u)
      << mails;
  EXPECT_EQ(mails.find("ARGS:", 1), std::string::npos) << mails;
}

TEST_F(AccountSafety, UserNamesWithControlCharactersAreRefusedBeforeAnyMail) {
  auto c = client();
  for (const char* user : {"evil%0A~!touch%20/tmp/x", "tab%09bed", "bell%07", "del%7F", "cr%0D"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(c->command(std::string("newAccount ") + user + " someone@example.org").final, "ERR invalid user name");
  }
  EXPECT_EQ(instance().mails(), "");
  EXPECT_TRUE(c->command("noop").ok());
}

TEST_F(AccountSafety, NewAccountsAreRationedPerPeerAddress) {
  auto c = client();
  EXPECT_EQ(c->command("newAccount u0 u0@example.org").final, "OK added");
  // A refused account takes nothing from the ration.
  EXPECT_EQ(c->command("newAccount u0 other@example.org").final, "ERR ID already in use.");
  for (int i = 1; i < 5; ++i)
    EXPECT_EQ(c->command("newAccount u" + std::to_string(i) + " u@example.org").final, "OK added") << i;
  EXPECT_EQ(c->command("newAccount u5 u5@example.org").final,
            "ERR Too many new accounts from this address, try again later.");
  EXPECT_FALSE(hasAccount("u5"));
  // Another address has its own ration.
  auto other = client("127.0.0.2");
  EXPECT_EQ(other->command("newAccount u6 u6@example.org").final, "OK added");
  std::string mails = instance().mails();
  EXPECT_EQ(mails.find("u5@example.org"), std::string::npos) << mails;
  EXPECT_NE(mails.find("u6@example.org"), std::string::npos) << mails;
}

class NewAccountsOff : public AccountSafety {
 protected:
  e2e::InstanceOptions options() override {
    extraConfig = {"newAccountSupport=off"};
    return AccountSafety::options();
  }
};

TEST_F(NewAccountsOff, NewAccountIsRefusedWithoutMail) {
  auto c = client();
  EXPECT_EQ(c->command("newAccount carol carol@example.org").final, "ERR Ask the admin for an account!");
  EXPECT_FALSE(hasAccount("carol"));
  EXPECT_EQ(instance().mails(), "");
  // Logins go on as before.
  EXPECT_EQ(c->command("login alice secret").final, "OK LOGIN completed");
}

TEST_F(AccountSafety, ALoginNamesTheAccountAsItIsSpelt) {
  struct Case {
    const char* user;
    const char* reply;
  };
  const Case cases[] = {
      {"team:a", "ERR Unknown user."},
      {"team%0Aa", "ERR Unknown user."},
      {"team%7Fa", "ERR Unknown user."},
      {"team_a", "OK LOGIN completed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    auto c = client();
    EXPECT_EQ(c->command(std::string("login ") + k.user + " teamwork").final, k.reply);
  }
}

TEST_F(AccountSafety, WrongPasswordsSlowTheirPeerDownAndNobodyElse) {
  auto a = client();
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(a->command("login alice wrong").final, "ERR Invalid password.") << i;
  double sevenFailures = secondsSince(start);
  // The first four are free (typing errors); then 0.25, 0.5 and 1 second.
  EXPECT_GE(sevenFailures, 1.6);

  // The next attempt waits two seconds, even with the right password;
  // another peer logs in meanwhile without waiting.
  ASSERT_TRUE(a->sendLine("login alice secret"));
  Clock::time_point sent = Clock::now();
  auto b = client("127.0.0.2");
  Clock::time_point otherStart = Clock::now();
  EXPECT_EQ(b->command("login alice secret").final, "OK LOGIN completed");
  EXPECT_LT(secondsSince(otherStart), 1.0);
  EXPECT_EQ(a->readReply().final, "OK LOGIN completed");
  EXPECT_GE(secondsSince(sent), 1.9);

  // A second connection of the same peer waits its turn as well.
  auto again = client();
  Clock::time_point third = Clock::now();
  EXPECT_EQ(again->command("login alice wrong").final, "ERR Invalid password.");
  EXPECT_GE(secondsSince(third), 1.9);
}

}  // namespace
