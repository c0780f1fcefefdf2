/*
 * Tests the password tools in two ways: as child processes started through links to the daemon's
 * executable, and by direct calls of PasswordTools' functions. For the child processes the fixture
 * passes a configuration path in the environment, and the accounts file next to that path is what
 * write() prepares and read() and check() examine after the run. The direct tests feed readLine()
 * from pipes and set the environment variable in this process.
 */
#include "daemon/PasswordTools.h"
#include "daemon/Startup.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ChildRun.h"
#include "Pty.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "config/Accounts.h"
#include "core/Exception.h"
#include "core/Files.h"

namespace {

// A configuration directory with links that start the daemon's executable
// under the tools' names.
class PasswordToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    executable_ = daemonExecutable();
    // The skip returns from SetUp and the test body does not run, but TearDown still does; tree_
    // is null then, which reset() accepts.
    if (executable_.empty()) GTEST_SKIP() << "the ARDserver executable was not found";
    tree_ = std::make_unique<testsupport::TempTree>("passwd-tool");
    dir_ = tree_->path();
    // All links lead to the same executable, so a difference in behaviour can only come from the
    // name it is started under. The last name contains a tool's name without ending in it.
    for (const char* name : {"ARDpasswd", "ARDuseradd", "ARDpasswd.old"})
      ASSERT_EQ(::symlink(executable_.c_str(), (dir_ + "/" + name).c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ + "/etc").c_str(), 0700), 0);
    // Only the accounts file is written by these tests; etc/config is just a path from which the
    // tools derive the directory.
    accounts_ = dir_ + "/etc/accounts";
  }
  void TearDown() override { tree_.reset(); }

  // Takes the arguments without the program name and puts the link's full path in front as
  // argv[0]. The tool is chosen by that name, and the usage line repeats it.
  ChildResult tool(const std::string& name, std::vector<std::string> args, const std::string& input) {
    std::string program = dir_ + "/" + name;
    args.insert(args.begin(), program);
    return runChild(program, args, {"ARDserverConfig=" + dir_ + "/etc/config"}, input);
  }
  void write(const std::string& text) { testsupport::writeFile(accounts_, text); }
  // The marker keeps a file that is not there apart from an empty one, which reads as "".
  std::string read() const { return readWholeFile(accounts_).value_or("<missing>"); }
  // Gives "" when the password is accepted and otherwise the exception's text, so a test can tell
  // a wrong password from an unknown user. A new Accounts object is made for each call, after the
  // tool has changed the file.
  std::string check(const char* user, const char* password) {
    try {
      Accounts(accounts_).check(user, password);
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }

  std::string executable_;
  std::unique_ptr<testsupport::TempTree> tree_;
  std::string dir_;
  std::string accounts_;
};

TEST_F(PasswordToolRun, UsageWithoutUser) {
  for (const char* name : {"ARDpasswd", "ARDuseradd"}) {
    SCOPED_TRACE(name);
    ChildResult r = tool(name, {}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Usage: " + dir_ + "/" + name + " <userid>\n");
  }
}

TEST_F(PasswordToolRun, AddThenChange) {
  // The file has to exist, if only empty: the tools refuse a missing one with "Cannot open".
  write("");
  ChildResult added = tool("ARDuseradd", {"bob"}, "first secret\n");
  EXPECT_EQ(added.status, 0) << added.output;
  EXPECT_EQ(added.output, "Enter password for bob: ");
  EXPECT_EQ(check("bob", "first secret"), "");
  // An entry reads user:hash:mail. The hash begins with "$", and a new account has an empty mail
  // field, hence the colon right before the line's end.
  EXPECT_TRUE(read().starts_with("bob:$")) << read();
  EXPECT_TRUE(read().ends_with(":\n")) << read();

  // The whole line counts, however long.
  std::string longPassword(60, 'p');
  ChildResult changed = tool("ARDpasswd", {"bob"}, longPassword + "\n");
  EXPECT_EQ(changed.status, 0) << changed.output;
  EXPECT_EQ(changed.output, "Enter new password for bob: ");
  EXPECT_EQ(check("bob", longPassword.c_str()), "");
  // The first 18 of the 60 characters must not be enough, which shows that the rest of the line
  // went into the hash.
  EXPECT_EQ(check("bob", longPassword.substr(0, 18).c_str()), "Invalid password.");
  EXPECT_EQ(check("bob", "first secret"), "Invalid password.");
}

TEST_F(PasswordToolRun, ChangeKeepsTheMailAddress) {
  write("carol:" + Accounts::hashPassword("old").str() + ":carol@example.org\n");
  // The input ends in CR LF, and the check below uses plain "new": the CR must not become part of
  // the password.
  ChildResult r = tool("ARDpasswd", {"carol"}, "new\r\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(check("carol", "new"), "");
  EXPECT_TRUE(read().ends_with(":carol@example.org\n")) << read();
}

TEST_F(PasswordToolRun, RefusalsLeaveTheFileAsItWas) {
  const std::string existing = "dave:" + Accounts::hashPassword("pw").str() + ":\n";
  struct Case {
    const char* name;
    bool fileExists;
    const char* tool;
    const char* user;
    const char* input;
    std::string output;
  } cases[] = {
      {"duplicate", true, "ARDuseradd", "dave", "x\n", "ID already in use.\n"},
      {"unknown user", true, "ARDpasswd", "erin", "x\n", "Unknown user.\n"},
      {"a name the file cannot hold", true, "ARDuseradd", "er:in", "x\n", "invalid user name\n"},
      {"empty line", true, "ARDuseradd", "erin", "\n",
       "Enter password for erin: No password given: nothing changed.\n"},
      {"end of input", true, "ARDpasswd", "dave", "",
       "Enter new password for dave: No password given: nothing changed.\n"},
      {"missing file (add)", false, "ARDuseradd", "erin", "x\n", "Cannot open " + accounts_ + ".\n"},
      {"missing file (change)", false, "ARDpasswd", "dave", "x\n", "Cannot open " + accounts_ + ".\n"},
  };
  // The file is removed before each case, so no case sees what an earlier one left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(accounts_.c_str());
    if (c.fileExists) write(existing);
    ChildResult r = tool(c.tool, {c.user}, c.input);
    EXPECT_EQ(r.status, 1);
    // Comparing the whole output also fixes the order of the checks. "ID already in use." comes
    // without a prompt before it, so the user name is judged before a password is asked for; an
    // empty line is refused only after the prompt.
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(read(), c.fileExists ? existing : "<missing>");
  }
}

TEST_F(PasswordToolRun, OptionsAreNoAccountNames) {
  const std::string existing = "dave:" + Accounts::hashPassword("pw").str() + ":\n";
  struct Case {
    const char* tool;
    const char* option;
    int status;
    bool helpOnStandardOutput;
  } cases[] = {
      {"ARDuseradd", "--help", 0, true},   {"ARDuseradd", "-h", 0, true}, {"ARDpasswd", "--help", 0, true},
      {"ARDuseradd", "--bogus", 1, false}, {"ARDpasswd", "-x", 1, false}, {"ARDuseradd", "-", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.option);
    write(existing);
    // A password is supplied although none should be read: a tool that took the option for a user
    // name could go through with it, and the prompt or the changed file would show that.
    ChildResult r = tool(c.tool, {c.option}, "secret\n");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find("Usage: " + dir_ + "/" + c.tool + " <userid>\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Enter"), std::string::npos) << r.output;
    // Both sides are truth values: a refused option must have its message at the very start of the
    // output, and help must not. The two streams arrive joined, so the message is what tells the
    // cases apart.
    EXPECT_EQ(r.output.find(dir_ + "/" + c.tool + ": unknown option " + c.option + "\n") == 0, !c.helpOnStandardOutput)
        << r.output;
    EXPECT_EQ(read(), existing);
  }
}

// On a terminal the password is asked twice without echo; only two equal
// answers change the file.
TEST_F(PasswordToolRun, OnATerminalThePasswordIsTypedTwiceUnseen) {
  struct Case {
    const char* name;
    const char* tool;
    const char* prompt;
    const char* first;
    const char* second;
    int status;
    const char* ending;
  } cases[] = {
      {"add", "ARDuseradd", "Enter password for erin: ", "tea for two", "tea for two", 0, ""},
      {"change", "ARDpasswd", "Enter new password for dave: ", "coffee 4", "coffee 4", 0, ""},
      {"typo", "ARDuseradd", "Enter password for erin: ", "tea for two", "tea for tow", 1,
       "The passwords do not match: nothing changed.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string existing = "dave:" + Accounts::hashPassword("pw").str() + ":\n";
    write(existing);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const char* user = std::string(c.tool) == "ARDpasswd" ? "dave" : "erin";
    std::string program = dir_ + "/" + c.tool;
    pid_t pid = pty.spawn({program, user}, {"ARDserverConfig=" + dir_ + "/etc/config"});
    // Waiting for the prompt first matters: the echo is expected to be off by the time the prompt
    // is visible, not from the start of the process.
    ASSERT_TRUE(pty.expect(c.prompt)) << pty.transcript();
    EXPECT_FALSE(pty.echoing());
    pty.type(std::string(c.first) + "\n");
    ASSERT_TRUE(pty.expect(std::string("Retype the password for ") + user + ": ")) << pty.transcript();
    pty.type(std::string(c.second) + "\n");
    EXPECT_EQ(pty.wait(pid), c.status) << pty.transcript();
    const std::string& seen = pty.transcript();
    // With echo on, the terminal would repeat the typed answers in the transcript. The second
    // answer is searched for as well, because it differs in the typo case.
    EXPECT_EQ(seen.find(c.first), std::string::npos) << seen;
    EXPECT_EQ(seen.find(c.second), std::string::npos) << seen;
    // The terminal shows a line break as CR LF. After the second answer only that break may follow
    // on success, and the mismatch message on a typo.
    EXPECT_TRUE(seen.ends_with(std::string("\r\n") + c.ending)) << seen;
    // The process has ended by now, so this is the terminal state it left to the user's shell.
    EXPECT_TRUE(pty.echoing()) << "the echo stays off after the tool";
    if (c.status != 0) {
      EXPECT_EQ(read(), existing);
    } else {
      EXPECT_EQ(check(user, c.first), "");
    }
  }
}

TEST_F(PasswordToolRun, ANameOnlyContainingTheToolRunsTheDaemon) {
  // The unknown option makes the daemon end with its usage text instead of starting to serve.
  ChildResult r = tool("ARDpasswd.old", {"--no-such-option"}, "");
  EXPECT_EQ(r.status, Startup::kUsageStatus);
  EXPECT_TRUE(r.output.starts_with("ARDserver Pro 2.6.5b\nUsage: ")) << r.output;
}

TEST(PasswordTools, ToolIsChosenByTheEndOfTheName) {
  // Only the end of the name counts: "myARDuseradd" selects a tool, while "ARDpasswd.old" and the
  // shorter "passwd" do not.
  struct Case {
    const char* name;
    PasswordTools::Tool tool;
  } cases[] = {
      {"ARDpasswd", PasswordTools::Tool::kPasswd},
      {"/usr/sbin/ARDpasswd", PasswordTools::Tool::kPasswd},
      {"/usr/local/bin/ARDuseradd", PasswordTools::Tool::kUserAdd},
      {"myARDuseradd", PasswordTools::Tool::kUserAdd},
      {"ARDpasswd.old", PasswordTools::Tool::kNone},
      {"ARDserver", PasswordTools::Tool::kNone},
      {"passwd", PasswordTools::Tool::kNone},
      {"", PasswordTools::Tool::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PasswordTools::toolFor(c.name), c.tool);
  }
}

TEST(PasswordTools, ConfigurationDirectoryFollowsTheEnvironment) {
  // The directory is what precedes the last slash, without slashes at its own end:
  // "/srv/ard//config" gives "/srv/ard". A value with no directory part gives "/", and an empty
  // value counts as unset.
  struct Case {
    const char* value;  // nullptr: unset
    const char* directory;
  } cases[] = {
      {nullptr, "/etc/ARDserver"},      {"", "/etc/ARDserver"}, {"/srv/ard/config", "/srv/ard"},
      {"/srv/ard//config", "/srv/ard"}, {"/config", "/"},       {"config", "/"},
  };
  // The variable belongs to the whole test process, so it is unset again after the loop; the
  // expectation inside does not leave the loop when it fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("ARDserverConfig", c.value, 1);
    else
      ::unsetenv("ARDserverConfig");
    EXPECT_EQ(PasswordTools::configDirectory(), c.directory);
  }
  ::unsetenv("ARDserverConfig");
}

TEST(PasswordTools, ReadLineTakesOneWholeLine) {
  // rest is what must still be in the pipe afterwards: readLine may not take bytes beyond the line
  // break, so "secret\nnext" leaves "next". End of input without any byte gives no value, whereas
  // a bare line break gives an empty line.
  struct Case {
    std::string input;
    std::optional<std::string> line;
    std::string rest;
  } cases[] = {
      {"secret\nnext", "secret", "next"},
      {"no newline", "no newline", ""},
      {"\n", "", ""},
      {"", std::nullopt, ""},
      {"dos\r\n", "dos", ""},
      {"with blanks  \n", "with blanks  ", ""},
      {std::string(25, 'x') + "\n", std::string(25, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // The short inputs fit into the pipe's buffer, so writing does not block although nobody reads
    // yet. Closing this end afterwards provides the end of input that "no newline" needs to
    // finish.
    ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(p[1]);
    EXPECT_EQ(PasswordTools::readLine(p[0]), c.line);
    char rest[64];
    ssize_t n = ::read(p[0], rest, sizeof rest);
    EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), c.rest);
    ::close(p[0]);
  }
}

TEST(PasswordTools, ReadLineRefusesAnEndlessLine) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string text(200, 'x');
  ASSERT_EQ(::write(p[1], text.data(), text.size()), 200);
  ::close(p[1]);
  // 200 characters without a line break exceed the limit of 100, and that must throw instead of
  // returning a shortened password.
  EXPECT_THROW(PasswordTools::readLine(p[0], 100), Exception);
  ::close(p[0]);
}

}  // namespace
