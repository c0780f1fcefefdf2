/*
 * Drives the account file's operations against real files in a temporary directory. A test writes
 * the starting text, builds an Accounts on the path, and compares the error text of each call and
 * the file left behind. errorOf turns a thrown Exception into its message, so an empty string
 * stands for success throughout. Accounts must notice lines that are malformed, overlong or lack
 * their newline, because the tests put such text in the file directly, past its own add.
 */
#include "config/Accounts.h"

#include <crypt.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TempTree.h"
#include "TestFiles.h"
#include "core/Exception.h"
#include "core/Files.h"

namespace {

class AccountsFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = tree_.path() + "/accounts"; }

  void write(const std::string& text) { testsupport::writeFile(path_, text); }
  // The marker keeps a file that is gone apart from one that is empty, which reads as "".
  std::string read() const { return readWholeFile(path_).value_or("<missing>"); }

  // A line as the daemon writes it, with a real hash of password.
  static std::string line(const std::string& user, const std::string& password, const std::string& third = "") {
    return user + ":" + Accounts::hashPassword(password.c_str()).str() + ":" + third + "\n";
  }

  testsupport::TempTree tree_{"accounts-test"};
  std::string path_;
};

// Catches Exception alone; another type leaves the helper and fails the test. An Exception with an
// empty message would look like success here.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// The hash of the old fixed-salt form: DES with "q7", salt left off.
std::string legacyHash(const char* password) {
  // crypt_r needs its work area zeroed before the first use, which the braces do.
  crypt_data data{};
  std::string full = crypt_r(password, "q7", &data);
  // Traditional DES output is the two salt characters followed by eleven of hash; cutting two
  // leaves the eleven.
  return full.substr(2);
}

TEST_F(AccountsFile, CheckAnswersByUserAndPassword) {
  // The last three lines must give no account: one has no fields, dave's hash is empty, and the
  // final one has a valid hash but no user name. They stand beside good lines to show that a bad
  // line does not spoil the rest.
  write(line("alice", "wonder") + line("bob", "builder", "bob@example.org") + "carol:" + legacyHash("old") + ":\n" +
        "broken-line-without-fields\n" + "dave::x\n" + ":" + legacyHash("x") + ":\n");
  struct Case {
    const char* user;
    const char* password;
    const char* error;
  } cases[] = {
      {"alice", "wonder", ""},
      {"alice", "Wonder", "Invalid password."},
      {"alice", "", "Invalid password."},
      {"bob", "builder", ""},
      {"bob", "builde", "Invalid password."},
      {"carol", "old", ""},  // an entry of the old form still verifies
      {"carol", "olds", "Invalid password."},
      {"nobody", "wonder", "Unknown user."},
      {"alic", "wonder", "Unknown user."},
      {"dave", "", "Unknown user."},  // an empty hash never matches
      {"", "x", "Unknown user."},
      {"broken-line-without-fields", "", "Unknown user."},
  };
  Accounts accounts(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_EQ(errorOf([&] { accounts.check(c.user, c.password); }), c.error);
  }
}

TEST_F(AccountsFile, HashesAreSaltedPerAccountAndVerify) {
  String first = Accounts::hashPassword("same");
  String second = Accounts::hashPassword("same");
  // The same password gives two different strings, so a stored hash can't be verified by hashing
  // again and comparing; it has to go through matches, which takes the salt from the stored text.
  EXPECT_NE(first.str(), second.str());
  EXPECT_TRUE(first.startsWith("$"));
  // A colon inside the hash would end the field early and shift the rest of it into the third one.
  EXPECT_EQ(first.str().find(':'), std::string::npos);
  EXPECT_TRUE(Accounts::matches("same", first.str()));
  EXPECT_TRUE(Accounts::matches("same", second.str()));
  EXPECT_FALSE(Accounts::matches("Same", first.str()));
  // A full traditional DES result with its salt verifies as well.
  crypt_data data{};
  std::string des = crypt_r("pw", "ab", &data);
  EXPECT_TRUE(Accounts::matches("pw", des));
  EXPECT_FALSE(Accounts::matches("pw2", des));
  EXPECT_FALSE(Accounts::matches("pw", ""));
  EXPECT_FALSE(Accounts::matches("pw", "garbage"));
}

TEST_F(AccountsFile, AddSanitisesValuesAndRefusesOtherSpellingsAndDuplicates) {
  // The file has to exist, even if empty: add does not create it.
  write("");
  Accounts accounts(path_);
  accounts.add("ab", Accounts::hashPassword("pw").cString(), "mail:x@y\nz");
  EXPECT_EQ(errorOf([&] { accounts.check("ab", "pw"); }), "");
  EXPECT_TRUE(read().starts_with("ab:$"));
  // In the third field the colon and the line break each became an underscore, so the value stays
  // within its field and its line.
  EXPECT_NE(read().find(":mail_x@y_z\n"), std::string::npos);

  // A name the file would store differently is no name: a line break
  // cannot smuggle in a second account, "a:b" cannot become "a_b".
  std::string before = read();
  for (const char* user : {"a:b", "evil\nroot", "tab\tx", "del\x7f", "cr\r"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(errorOf([&] { accounts.add(user, Accounts::hashPassword("pw").cString(), ""); }), "invalid user name");
  }
  EXPECT_EQ(read(), before);
  EXPECT_EQ(errorOf([&] { accounts.check("root", "pw"); }), "Unknown user.");

  // The user is there already, so the refusal must come before anything is written; the file is
  // compared again below.
  EXPECT_EQ(errorOf([&] { accounts.add("ab", "hash", ""); }), "ID already in use.");
  EXPECT_EQ(errorOf([&] { accounts.add("", "hash", ""); }), "Cannot add an account without ID or password.");
  EXPECT_EQ(read(), before);
}

TEST_F(AccountsFile, OtherSpellingsOfANameFindNoAccount) {
  // Both names are what a replacement of odd characters by underscores would produce. If a lookup
  // cleaned its argument that way, "team:a" would reach the account team_a.
  write(line("team_a", "pw") + line("x_y", "pw"));
  Accounts accounts(path_);
  // The literal with \x01 is split in two because "a" is a hex digit and would otherwise be read
  // as part of the escape.
  struct Case {
    const char* user;
    const char* error;
  } cases[] = {
      {"team_a", ""},
      {"team:a", "Unknown user."},
      {"team\na", "Unknown user."},
      {"team\x01"
       "a",
       "Unknown user."},
      {"x\x7fy", "Unknown user."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(errorOf([&] { accounts.check(c.user, "pw"); }), c.error);
    // An empty error text marks the spelling that must be found, so check and find have to agree
    // on every case.
    EXPECT_EQ(accounts.find(c.user).has_value(), *c.error == '\0');
  }
  std::string before = read();
  accounts.replace("team:a", "NEW");
  accounts.remove("x\x7fy");
  EXPECT_EQ(read(), before);
}

TEST_F(AccountsFile, AddKeepsALastLineWithoutNewline) {
  std::string first = line("first", "one");
  // Without its newline the first entry would run into the added one, and "second" would become
  // part of the third field of "first". Both logins below show that add put the break in.
  first.pop_back();
  write(first);
  Accounts accounts(path_);
  accounts.add("second", Accounts::hashPassword("two").cString(), "");
  EXPECT_EQ(errorOf([&] { accounts.check("first", "one"); }), "");
  EXPECT_EQ(errorOf([&] { accounts.check("second", "two"); }), "");
}

TEST_F(AccountsFile, MissingFileFailsEveryOperationNamingThePath) {
  Accounts accounts(path_);
  std::string open = "Cannot open " + path_;
  EXPECT_EQ(errorOf([&] { accounts.add("u", "h", ""); }), open + ".");
  EXPECT_EQ(errorOf([&] { accounts.check("u", "p"); }), open + ".");
  EXPECT_EQ(errorOf([&] { accounts.replace("u", "h"); }), open + ".");
  // remove reports the same failure without the closing full stop that the other three have.
  EXPECT_EQ(errorOf([&] { accounts.remove("u"); }), open);
  EXPECT_FALSE(pathExists(path_));
}

TEST_F(AccountsFile, ReplaceAndRemoveTouchOnlyTheirUsersLines) {
  // These names contain "bob" at the start and at the end, so a match on part of a name would
  // change or delete them.
  const std::string bobby = "bobby:HASHBOBBY:bobby@x\n";
  const std::string other = "xbob:HASHX:\n";
  // When a user has two lines, replace writes the first line's third field to both: m1 and m2 come
  // out as m1 and m1. A last line without newline gains one when it is replaced. Removal drops
  // every line of the user and keeps the order of the others.
  struct Case {
    const char* name;
    std::string before;
    bool remove;
    const char* user;
    std::string after;
  } cases[] = {
      {"keeps the third field", "bob:OLD:bob@example.org\n" + bobby, false, "bob", "bob:NEW:bob@example.org\n" + bobby},
      {"both lines of a user", "bob:OLD1:m1\n" + other + "bob:OLD2:m2\n", false, "bob",
       "bob:NEW:m1\n" + other + "bob:NEW:m1\n"},
      {"a prefix of another name", bobby + "bob:OLD:\n", false, "bob", bobby + "bob:NEW:\n"},
      {"unknown user: nothing changes", bobby + other, false, "bob", bobby + other},
      {"last line without newline", other + "bob:OLD:m", false, "bob", other + "bob:NEW:m\n"},
      {"another spelling changes nothing", "a_b:OLD:\n", false, "a:b", "a_b:OLD:\n"},
      {"another spelling removes nothing", "a_b:OLD:\n", true, "a:b", "a_b:OLD:\n"},
      {"remove every line of the user", "bob:A:\n" + bobby + "bob:B:\n" + other, true, "bob", bobby + other},
      {"remove an unknown user", bobby, true, "bob", bobby},
      {"remove the last line without newline", bobby + "bob:X:y", true, "bob", bobby},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    Accounts accounts(path_);
    if (c.remove)
      accounts.remove(c.user);
    else
      accounts.replace(c.user, "NEW");
    EXPECT_EQ(read(), c.after);
  }
}

TEST_F(AccountsFile, FailedRewriteLeavesTheFileWhole) {
  std::string text = line("alice", "a", "alice@x") + line("bob", "b");
  write(text);
  // The temporary file cannot be created: a directory holds its name.
  ASSERT_EQ(::mkdir((path_ + ".new").c_str(), 0700), 0);
  Accounts accounts(path_);
  EXPECT_EQ(errorOf([&] { accounts.replace("alice", "NEW"); }), "Cannot write " + path_);
  EXPECT_EQ(errorOf([&] { accounts.remove("bob"); }), "Cannot write " + path_);
  EXPECT_EQ(read(), text);
  EXPECT_EQ(errorOf([&] { accounts.check("alice", "a"); }), "");
}

TEST_F(AccountsFile, GetByIDCutsToTheBufferAndRefusesTinyOnes) {
  write("user:0123456789abcdefghijklmnopqrstuvwxyz:third-field-is-long\n");
  Accounts accounts(path_);
  // Twenty bytes hold nineteen characters and the NUL. The hash is cut after "i", its nineteenth
  // character, while the third field is exactly nineteen long and fits whole.
  char hash[20], third[20];
  accounts.getByID("user", hash, third, sizeof hash);
  EXPECT_STREQ(hash, "0123456789abcdefghi");
  EXPECT_STREQ(third, "third-field-is-long");
  // An unknown user is no error here: both buffers are emptied, so the values of the previous call
  // don't linger. Callers have to test for an empty hash.
  accounts.getByID("other", hash, third, sizeof hash);
  EXPECT_STREQ(hash, "");
  EXPECT_STREQ(third, "");
  // The one size covers both buffers. Nineteen is refused although the user exists, and twenty was
  // accepted above.
  EXPECT_EQ(errorOf([&] { accounts.getByID("user", hash, third, 19); }), "Accounts::getByID: size = 19.");
}

TEST_F(AccountsFile, OverlongLinesDoNotHideLaterAccounts) {
  // Pieces of an overlong line are read as lines of their own; none of
  // them may pass for an account.
  write(std::string(3000, 'x') + ":" + std::string(3000, 'y') + ":z\n" + line("after", "pw"));
  Accounts accounts(path_);
  EXPECT_EQ(errorOf([&] { accounts.check("after", "pw"); }), "");
  EXPECT_EQ(errorOf([&] { accounts.check(std::string(3000, 'x').c_str(), ""); }), "Unknown user.");
}

TEST_F(AccountsFile, TheTailOfAnOverlongLineIsNoAccount) {
  // A name long enough to push "admin:<hash>:" past the line limit must not
  // let that tail pass for the account "admin".
  write(std::string(1023, 'a') + line("admin", "mine") + line("admin", "theirs"));
  Accounts accounts(path_);
  EXPECT_EQ(errorOf([&] { accounts.check("admin", "mine"); }), "Invalid password.");
  EXPECT_EQ(errorOf([&] { accounts.check("admin", "theirs"); }), "");
}

TEST_F(AccountsFile, ALineFillingTheLimitExactlyStillCounts) {
  // 1023 characters fill the 1024-byte line buffer with its NUL, the line
  // end following; only a longer line is overlong.
  const std::string start = "long:" + Accounts::hashPassword("pw").str() + ":";
  struct Case {
    size_t length;  // without the line end
    bool lastLine;  // no line end, the file ends there
    const char* error;
  } cases[] = {
      {1022, false, ""},
      {1023, false, ""},
      {1023, true, ""},
      {1024, false, "Unknown user."},
      {1024, true, "Unknown user."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.lastLine ? " at the end" : ""));
    // Padding goes into the third field until the line has the wanted length. The subtraction is
    // unsigned, so start must be no longer than the smallest length, 1022.
    std::string text = start + std::string(c.length - start.size(), 'm');
    // The neighbour goes before the long line when that ends the file and after it otherwise. Its
    // own check below shows that an overlong line does not swallow the entry next to it.
    write(c.lastLine ? line("first", "x") + text : text + "\n" + line("after", "x"));
    Accounts accounts(path_);
    EXPECT_EQ(errorOf([&] { accounts.check("long", "pw"); }), c.error);
    EXPECT_EQ(errorOf([&] { accounts.check(c.lastLine ? "first" : "after", "x"); }), "");
  }
}

TEST_F(AccountsFile, ConcurrentAddsAllArrive) {
  write("");
  // One object is shared by all eight threads, so add has to keep its reading and rewriting of the
  // file together; two adds that interleave could lose an entry. Names like u7_24 are unique, so
  // no add is refused as a duplicate.
  Accounts accounts(path_);
  std::string hash = Accounts::hashPassword("pw").str();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        accounts.add(("u" + std::to_string(t) + "_" + std::to_string(i)).c_str(), hash.c_str(), "");
    });
  for (auto& t : threads) t.join();
  std::istringstream lines(read());
  int count = 0;
  for (std::string l; std::getline(lines, l);) ++count;
  // Eight threads with 25 names each give 200 lines. The file is read only after the joins, when
  // no writer is left.
  EXPECT_EQ(count, 200);
  EXPECT_EQ(errorOf([&] { accounts.check("u7_24", "pw"); }), "");
}

}  // namespace
