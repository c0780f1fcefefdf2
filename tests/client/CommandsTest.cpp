/*
 * Runs ardclient::runInvocation in process against a scripted server and checks its exit status,
 * its output and the command lines it sent. A test fills a Rules object with answers, then calls
 * run() or runAtTerminal(), which start a fake server on its own port, put that port in front of
 * the arguments and return a Result. On the server's side serve() looks up the answers and records
 * what arrives in the same Rules object, so the tests read the commands after the run has
 * returned. Tests that need a server acting in the middle of a reply, or refusing the greeting,
 * bring a script of their own.
 */
#include "Commands.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "Cli.h"
#include "FakeServer.h"
#include "Pty.h"
#include "Reply.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

namespace {

// A server that answers every command "OK " unless a rule says otherwise,
// reads the bytes of uploads and records the command lines.
struct Rules {
  // First word -> the lines to send (the last one final).
  std::map<std::string, std::vector<std::string>> answers;
  // The lines stay escaped as they came over the wire, so a test compares with "login joe
  // se%20cret" and not with the plain text. A closing "quit" is recorded too.
  std::vector<std::string> commands;  // as received, after the greeting
  std::vector<std::string> hints{"anonymousUse", "maxSpeed 8", "verify"};
};

// Plays the server's side of one connection: greeting, then one recorded command and its answer
// per round, until "quit" or an empty line. Answers are found by the first word alone, so
// "burnSession" and "burnSession multi" get the same lines.
void serve(fake::Peer& p, Rules& rules) {
  // The opening line is compared with its carriage return, which readLine() leaves on. The
  // commands after it are compared without one, as with "quit" below.
  if (p.readLine() != "ARDP\r") return;
  fake::greet(p, rules.hints);
  for (;;) {
    std::string line = p.readLine();
    // An empty result ends the conversation, and it must be caught before splitWords(), because
    // w[0] below needs a word to be there.
    if (line.empty()) return;
    rules.commands.push_back(line);
    std::vector<std::string> w = ardclient::splitWords(line);
    // The bytes of an upload follow its command line directly and have to be taken off the
    // connection here, or the next readLine() would read them as a command. In "putFile docs/a.txt
    // 5 644 ..." the size is w[2], so 5 bytes are read; putFileContinue carries its size in w[1].
    if (w[0] == "putFile") p.readBytes(std::stoul(w[2]));
    if (w[0] == "putFileContinue") p.readBytes(std::stoul(w[1]));
    if (w[0] == "putTrack") p.readBytes(std::stoul(w[2]));
    // A rule replaces the plain "OK " completely, so its last line has to be a final reply; a rule
    // that ends in a HINT would leave the client waiting.
    auto it = rules.answers.find(w[0]);
    if (it == rules.answers.end())
      p.line("OK ");
    else
      for (const std::string& l : it->second) p.line(l);
    // The check comes after the answer, so the client still gets a reply to its "quit".
    if (w[0] == "quit") return;
  }
}

// What one invocation left behind: its exit status and the full text of its two output streams.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Runs one command line against a server that follows the rules, with no terminal given to the
// client. Callers pass just the part after the connection options.
Result run(Rules& rules, std::vector<std::string> args) {
  std::ostringstream out, err;
  int status;
  {
    // The port is known once the server exists, so the arguments are completed after this line.
    // The inner block ends the server before the result is built and before the caller looks at
    // the rules that the script refers to.
    fake::Server server([&](fake::Peer& p) { serve(p, rules); });
    args.insert(args.begin(), {"--port", server.port(), "--timeout", "5"});
    ardclient::Io io{out, err};
    status = ardclient::runInvocation(ardclient::parseCommandLine(args), io);
  }
  return {status, out.str(), err.str()};
}

// A user at a terminal: waits for each prompt and types its answer, as a
// list of (prompt, keys) steps, in a thread of its own while ardburn runs
// with the pseudo-terminal as its input.
struct Typist {
  // Empty keys make a step that waits for a text and types nothing, which is how a test checks a
  // message shown ahead of the real question.
  std::vector<std::pair<std::string, std::string>> steps;
  // Holds an entry per prompt that was seen, so it is shorter than steps when a prompt did not
  // come.
  std::vector<bool> echoed;  // per step: the terminal echoed while it was asked
  std::string transcript;
  bool allPromptsSeen = true;
};

// The status page's answer to one GET: the drives table with these rows
// (number, name, media, state).
std::string statusPage(const std::vector<std::vector<std::string>>& drives) {
  std::string rows;
  // A row is read up to d[3], so each one needs its four cells, with an empty string for a drive
  // without media. The fifth cell is the same blank for all rows.
  for (const auto& d : drives)
    rows += "<tr><td>" + d[0] + "</td><td>" + d[1] + "</td><td>" + d[2] + "</td><td>" + d[3] +
            "</td><td>&nbsp;</td></tr>";
  // There is no Content-Length; in HTTP/1.0 the body then runs until the connection is closed,
  // which happens after the script has sent the page.
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><table>" + rows + "</table></html>";
}

// Like run(), but with a pseudo-terminal as the client's input and a second thread as the user. A
// page that is not empty adds a second script, which answers an HTTP request beside the one that
// speaks the server's protocol.
Result runAtTerminal(Rules& rules, std::vector<std::string> args, Typist& typist, const std::string& page = "") {
  std::ostringstream out, err;
  int status;
  Pty pty;
  EXPECT_TRUE(pty.ok());
  {
    std::vector<fake::Server::Script> scripts{[&](fake::Peer& p) { serve(p, rules); }};
    if (!page.empty())
      scripts.push_back([&](fake::Peer& p) {
        // Skips the request line and the headers up to the blank line that ends them. A plain
        // empty string stops the loop as well, so a closed connection cannot keep it running.
        for (std::string l = p.readLine(); !l.empty() && l != "\r"; l = p.readLine()) {
        }
        p.send(page);
      });
    fake::Server server(scripts);
    args.insert(args.begin(), {"--port", server.port(), "--timeout", "5"});
    // The prompts have to be answered while runInvocation() blocks on them below, hence the
    // thread. It writes to typist without a lock, so nothing else may touch typist until the join.
    std::thread user([&] {
      for (const auto& [prompt, keys] : typist.steps) {
        // After a prompt that does not come, the rest of the steps are dropped: Ctrl-D ends the
        // input, so a client stuck on some other question can return and the test fails instead of
        // hanging.
        if (!pty.expect(prompt)) {
          typist.allPromptsSeen = false;
          // End of input: a question still waiting for an answer ends.
          pty.type("\x04");
          break;
        }
        // Must be asked before the keys are typed: once it has its answer the client may go on and
        // change the echo setting again.
        typist.echoed.push_back(pty.echoing());
        pty.type(keys);
      }
    });
    ardclient::Io io{out, err};
    io.input = ardclient::Terminal(pty.terminal());
    status = ardclient::runInvocation(ardclient::parseCommandLine(args), io);
    // The join has to come before the transcript and the other fields are used, and while pty and
    // the server still exist, because the thread works on pty.
    user.join();
    typist.transcript = pty.transcript();
  }
  return {status, out.str(), err.str()};
}

// Tells whether a recorded command starts with the prefix. rfind() with position 0 can match
// nowhere but at the start, so "blank" finds "blank all" but not a line with the word further on.
bool sent(const Rules& rules, const std::string& prefix) {
  return std::any_of(rules.commands.begin(), rules.commands.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// GoogleTest builds a new fixture for each test, so files written by one test are not in the way
// of another.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_.path();
    // The five bytes of "hello" are the 5 that a test below expects in "putFile docs/a.txt 5 644
    // ".
    testsupport::writeFile(root_ + "/disc/docs/a.txt", "hello");
  }
  testsupport::TempTree tree_{"ardclient-cmd"};
  std::string root_;
};

}  // namespace

// The exit status depends on the text of the last line and not just on its OK: "OK cdrecord
// success" and "OK burning offline" give 0, while "OK file stored" gives 1 because it is no answer
// to a burn.
TEST_F(CommandsTest, BurnExitStatusFollowsTheFinalReply) {
  struct Case {
    std::string name;
    std::vector<std::string> answer;
    int status;
    std::string out;  // part of standard output
    std::string err;  // part of standard error
    // False for the offline burn, where the client leaves without a "quit" as its last command.
    bool quits;
  };
  const Case cases[] = {
      {"success",
       {"HINT cdrecord started", "HINT Track 01: 1 of 1", "OK cdrecord success"},
       0,
       "writing\nwriting 100%\ndone\n",
       "",
       true},
      {"no writer",
       {"ERR No 8x DVD+R writer available!"},
       1,
       "",
       "ardburn: burning failed: No 8x DVD+R writer available!\n",
       true},
      {"a failed write",
       {"HINT cdrecord started", "ERR write failed (Write error)"},
       1,
       "writing\n",
       "burning failed: write failed (Write error)",
       true},
      {"offline", {"HINT rank 1", "OK burning offline"}, 0, "the server goes on burning without ardburn", "", false},
      {"an odd success", {"OK file stored"}, 1, "", "unexpected answer: OK file stored", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New rules for each case, so that back() below is the last command of this run and not of an
    // earlier one.
    Rules rules;
    rules.answers["burnSession"] = c.answer;
    Result r = run(rules, {"burn", root_ + "/disc"});
    EXPECT_EQ(r.status, c.status) << r.err;
    // The expected texts are parts, and an empty one is found in any output. An empty err
    // therefore does not demand that standard error is empty.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // back() on an empty vector is undefined, so this has to stop the test and not just report.
    ASSERT_FALSE(rules.commands.empty());
    EXPECT_EQ(rules.commands.back() == "quit", c.quits);
  }
}

TEST_F(CommandsTest, BurnSendsOptionsAfterOpeningTheSession) {
  Rules rules;
  rules.answers["openSession"] = {"HINT files 0", "HINT tracks 0", "OK "};
  rules.answers["burnSession"] = {"HINT copy 2 writer 1 W%201 DVD+R OK", "HINT copy 1 writer 2 W%202 DVD+R OK",
                                  "OK cdrecord success"};
  rules.answers["login"] = {"OK LOGIN completed"};
  rules.hints.push_back("maxCopies 4");
  rules.hints.push_back("DVD-R DVD-RW DVD+R DVD+RW");
  // The first line alone is the password, without its line end: "se cret" travels as "se%20cret"
  // in the login expected below.
  testsupport::writeFile(root_ + "/pw", "se cret\nsecond line\n");
  Result r = run(rules, {"--user",        "joe",       "--password-file", root_ + "/pw", "burn",
                         root_ + "/disc", "--session", "trip 1",          "--copies",    "2",
                         "--speed",       "4",         "--medium",        "DVD+R",       "--verify",
                         "--key",         "K%1",       "--multi",         "--volume-id", "Trip"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> c = rules.commands;
  // Guards the four fixed positions c[0] to c[3] and makes sure that rest has at least one element
  // for back().
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(c[0], "setProtocol 5");
  EXPECT_EQ(c[1].rfind("system ", 0), 0u);
  EXPECT_EQ(c[2].rfind("user ", 0), 0u);
  EXPECT_EQ(c[3], "login joe se%20cret");
  // Positions from here on count from the first command after the login, so 0 is the fifth line
  // the server received.
  std::vector<std::string> rest(c.begin() + 4, c.end());
  // The order that matters, and what travels how.
  auto at = [&](const std::string& prefix) {
    // Gives the place of the first match, or -1 when there is none. The checks for "greater than
    // 0" thus fail for a command that was never sent as well as for one sent first.
    for (size_t i = 0; i < rest.size(); ++i)
      if (rest[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  EXPECT_EQ(at("getSessionInfo trip%201"), 0);  // asked before opening: opening makes it
  EXPECT_EQ(at("openSession trip%201"), 1);
  EXPECT_GT(at("setCopies 2"), 0);
  EXPECT_GT(at("setSpeed 4"), 0);
  EXPECT_GT(at("setMedium DVD+R"), 0);
  EXPECT_GT(at("setVerify"), 0);
  // One pass turns "K%1" into "K%251", since the percent sign becomes %25; the second turns that
  // into "K%25251".
  EXPECT_GT(at("setWriteProtection K%25251"), 0);  // escaped twice: the server decodes it twice
  EXPECT_GT(at("setVolumeID Trip"), 0);
  EXPECT_EQ(at("setCloseCD"), -1);  // --multi leaves the disc open
  // The options must precede the first upload, and a directory must exist before a file goes into
  // it.
  EXPECT_GT(at("mkdir docs 755 "), at("setVerify"));
  EXPECT_GT(at("putFile docs/a.txt 5 644 "), at("mkdir docs"));
  // Second to last: nothing may come between the burn and the closing "quit". The cast keeps the
  // comparison between signed numbers.
  EXPECT_EQ(at("burnSession multi"), static_cast<int>(rest.size()) - 2);
  EXPECT_EQ(rest.back(), "quit");
  EXPECT_EQ(r.out.find("se cret"), std::string::npos);
  EXPECT_EQ(r.err.find("se cret"), std::string::npos);
}

TEST_F(CommandsTest, ListingsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    // The protocol's word for the request, used as the key into the answers; it often differs from
    // the word the user types.
    std::string command;
    std::vector<std::string> answer;
    int status;
    std::string out;
    std::string err;
  };
  // Among the rules shown: 240 seconds print as 4:00, %20 becomes a space, and the single Latin-1
  // byte %E9 becomes the two UTF-8 bytes c3 a9. For projects, a directory that cannot be opened
  // counts as having none and gives status 0, while a refusal of anonymous use gives 1.
  const Case cases[] = {
      {{"list", "music"},
       "list",
       {"HINT d 4096 old%20stuff", "HINT f 3840000 my%20song.mp3 MP3 240", "HINT f 12 caf%E9.txt", "OK list done"},
       0,
       "d         4096  old stuff\nf      3840000  my song.mp3  MP3 4:00\nf           12  caf\xc3\xa9.txt\n",
       ""},
      {{"list"}, "list", {"ERR not a directory"}, 1, "", "ardburn: list: not a directory\n"},
      {{"sessions"}, "listSessions", {"HINT 0007", "HINT trip 1", "OK "}, 0, "0007\ntrip 1\n", ""},
      {{"sessions"},
       "listSessions",
       {"ERR Anonymous use is not permitted."},
       1,
       "",
       "ardburn: listSessions: Anonymous use is not permitted.\n"},
      {{"session-info", "trip 1"},
       "getSessionInfo",
       {"HINT files 3", "HINT tracks 1", "OK "},
       0,
       "files 3\ntracks 1\n",
       ""},
      {{"projects"},
       "listProjects",
       {"HINT my%20p 3 0 120 0", "OK "},
       0,
       "my p                          3 files    0 tracks        120 KB  -\n",
       ""},
      {{"projects"},
       "listProjects",
       {"ERR Cannot open the directory /srv/projects/Linux-joe-pc"},
       0,
       "",
       "ardburn: no projects\n"},
      {{"projects"},
       "listProjects",
       {"ERR Anonymous use is not permitted."},
       1,
       "",
       "ardburn: listProjects: Anonymous use is not permitted.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.command);
    Rules rules;
    rules.answers[c.command] = c.answer;
    Result r = run(rules, c.args);
    EXPECT_EQ(r.status, c.status);
    // Compared in full, unlike the burn test, so column widths and line ends count here.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CommandsTest, AKeptSessionTakesOnlyWhatTheServerBurns) {
  // The server burns a disc of the kind of a session's first track: files
  // go on in its data track, but files after audio tracks and audio after
  // files would never reach the disc.
  testsupport::writeFile(root_ + "/song.wav", "RIFF");
  testsupport::writeFile(root_ + "/pw", "secret\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Kept as text because they are pasted into the HINT lines. The pair decides: 0 and 0 is a new
    // session that takes files, 0 and 2 is an audio session, and 2 and 1 is a session whose one
    // track holds files.
    std::string files, tracks;  // what the session holds
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"files into a new session", {"upload", root_ + "/disc"}, "0", "0", 0, ""},
      {"files into a session with files", {"upload", root_ + "/disc"}, "2", "1", 0, ""},
      {"files after audio",
       {"burn", root_ + "/disc"},
       "0",
       "2",
       1,
       "ardburn: session trip holds 2 tracks and no files; files added after them would not be burnt: use a "
       "new session\n"},
      {"audio after audio", {"upload", "--audio", root_ + "/song.wav"}, "0", "2", 0, ""},
      {"audio after files",
       {"burn", "--audio", root_ + "/song.wav"},
       "3",
       "1",
       1,
       "ardburn: session trip holds files (3 files, 1 track); audio tracks added after them would not be burnt: "
       "use a new session\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules rules;
    rules.hints.push_back("audioCDSupport");
    rules.answers["login"] = {"OK LOGIN completed"};
    rules.answers["getSessionInfo"] = {"HINT files " + c.files, "HINT tracks " + c.tracks, "OK "};
    // The same counters as for getSessionInfo, so the outcome does not depend on which of the two
    // replies the client goes by.
    rules.answers["openSession"] = {"HINT files " + c.files, "HINT tracks " + c.tracks, "OK "};
    rules.answers["burnSession"] = {"OK cdrecord success"};
    std::vector<std::string> args{"--user", "joe", "--password-file", root_ + "/pw", "--session", "trip"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(rules, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Compares the beginning of standard error, so further text after it is allowed, and a case
    // with an empty err checks nothing here.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    bool opened = false;
    for (const std::string& line : rules.commands) opened = opened || line.rfind("openSession", 0) == 0;
    // A refused combination must be noticed before openSession is sent, so the session on the
    // server is not touched.
    EXPECT_EQ(opened, c.status == 0);
  }
}

TEST_F(CommandsTest, CancellingAJobTellsWhatTheServerCanStop) {
  // Ctrl-C sets the flag; the server stops a wait at once, a write only
  // after it.
  struct Case {
    std::string name;
    std::string before;               // the job's line before the Ctrl-C
    std::vector<std::string> answer;  // after the cancel arrived
    int status;
    std::string out, err;
  };
  // Status 130 is the shell's convention for a program ended by Ctrl-C, 128 plus signal 2. It is
  // expected when something was really cut short. A write that ends anyway gives 0, and a
  // verification that began after the cancel gives 130 even though the final line is "OK cdrecord
  // success".
  const Case cases[] = {
      {"during the wait",
       "HINT writer reserved",
       {"ERR reservation cancelled"},
       130,
       "cancelling ...\n",
       "ardburn: cancelled (reservation cancelled)\n"},
      {"during the write",
       "HINT cdrecord started",
       {"HINT Track 01: 5 of 5", "OK cdrecord success"},
       0,
       "cancelling: the server finishes writing first and stops at the next wait or verification\n",
       "ardburn: the job was done before it could be cancelled\n"},
      {"a verification after the write",
       "HINT cdrecord started",
       {"HINT verifying", "HINT percentDone 30", "OK cdrecord success"},
       130,
       "verifying 30%\n",
       "ardburn: verification cancelled: the disc is written but was not compared with its source\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by the server's script while runInvocation() reads it through io.cancel, hence atomic.
    // It is declared outside the block so that it outlives both.
    std::atomic<bool> interrupt{false};
    std::string afterJob;
    std::ostringstream out, err;
    int status;
    {
      // serve() sends an answer in one go, but here the flag has to be raised between two lines of
      // the burn's reply, so this test has its own script.
      fake::Server server([&](fake::Peer& p) {
        p.readLine();
        fake::greet(p, {"anonymousUse", "maxSpeed 8"});
        for (std::string line = p.readLine(); !line.empty(); line = p.readLine()) {
          std::vector<std::string> w = ardclient::splitWords(line);
          if (w[0] == "putFile") p.readBytes(std::stoul(w[2]));
          if (w[0] != "burnSession") {
            p.line("OK ");
            continue;
          }
          p.line(c.before);
          // The order matters: the client is first told how far the job is, then interrupted,
          // since the message it prints depends on the stage it knows of.
          interrupt = true;
          // The "cancel" arrives on the same connection while the burn is still unanswered. With
          // anything else the script returns, afterJob stays empty and the last check of the case
          // fails.
          if (p.readLine() != "cancel") return;
          for (const std::string& l : c.answer) p.line(l);
          // After the job's final line the client must still take its leave, so the next line is
          // expected to be "quit".
          afterJob = p.readLine();
          p.line("OK ");
          return;
        }
      });
      ardclient::Io io{out, err};
      io.cancel = &interrupt;
      status = ardclient::runInvocation(
          ardclient::parseCommandLine({"--port", server.port(), "--timeout", "5", "burn", root_ + "/disc"}), io);
    }
    EXPECT_EQ(status, c.status) << err.str();
    EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
    if (c.status != 0) {
      // The search starts at the word "uploaded", so a 100% shown before it does not count; after
      // it, a cancelled job must not claim to be complete.
      EXPECT_EQ(out.str().find("ing 100%", out.str().find("uploaded")), std::string::npos) << out.str();
      EXPECT_EQ(out.str().find("done"), std::string::npos) << out.str();
    }
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(afterJob, "quit");
  }
}

TEST_F(CommandsTest, BlankingAKeyedDiscSendsTheAcceptedKey) {
  Rules rules;
  rules.answers["blank"] = {"OK cdrecord success"};
  Result r = run(rules, {"blank", "all", "--accept-key", "K%1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Gives the index of an exactly equal line, or the number of commands when there is none. A
  // missing setAcceptKey therefore fails the first comparison, and a missing blank fails the
  // second.
  auto at = [&](const std::string& line) {
    return std::find(rules.commands.begin(), rules.commands.end(), line) - rules.commands.begin();
  };
  EXPECT_LT(at("setAcceptKey K%25251"), at("blank all"));
  EXPECT_LT(at("blank all"), static_cast<long>(rules.commands.size()));
}

TEST_F(CommandsTest, CopyOnlyWhereTheServerOffersIt) {
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered);
    Rules rules;
    // The hint in the greeting is the one difference between the two runs, so it alone decides
    // whether burnCopy is sent.
    if (offered) rules.hints.push_back("copySupport");
    rules.answers["burnCopy"] = {"OK cdrecord success"};
    Result r = run(rules, {"copy"});
    EXPECT_EQ(r.status, offered ? 0 : 1);
    bool asked = false;
    for (const std::string& line : rules.commands) asked = asked || line == "burnCopy";
    EXPECT_EQ(asked, offered);
    if (!offered) {
      EXPECT_EQ(r.err,
                "ardburn: the server does not copy discs (copying is off in its configuration, or it knows "
                "no drive to read the master with)\n");
    }
  }
}

TEST_F(CommandsTest, FailuresBeforeAnyCommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The first case shows that a connection attempt to port 1 ends in status 3. The others use the
  // same port and end in 1 or 2, which shows that files, password and options are checked before
  // connecting.
  const Case cases[] = {
      {{"--port", "1", "sessions"}, 3, "ardburn: cannot connect to 127.0.0.1 port 1: Connection refused\n"},
      {{"--port", "1", "upload", root_ + "/none"},
       1,
       "ardburn: cannot use " + root_ + "/none: No such file or directory\n"},
      {{"--port", "1", "--user", "joe", "--password-file", root_ + "/nopw", "sessions"},
       1,
       "ardburn: cannot read the password file " + root_ + "/nopw: No such file or directory\n"},
      {{"--port", "1", "burn", "--session", "x"},
       2,
       "ardburn: burning a session uploaded before needs --user: anonymous sessions end with their connection\n"},
      // Without a terminal there is nobody to ask for a password.
      {{"--port", "1", "--user", "joe", "sessions"},
       2,
       "ardburn: --user joe needs --password-file: there is no terminal to ask for the password on\n"},
      {{"--port", "1", "--user", "joe", "passwd"},
       2,
       "ardburn: --user joe needs --password-file: there is no terminal to ask for the password on\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::ostringstream out, err;
    ardclient::Io io{out, err};
    EXPECT_EQ(ardclient::runInvocation(ardclient::parseCommandLine(c.args), io), c.status);
    EXPECT_EQ(err.str(), c.err);
  }

  Rules refusing;
  std::ostringstream out, err;
  {
    // Skips the usual greeting and answers the opening line with an ERR. Here the connection was
    // made and then refused, which gives status 1 and not the 3 of a failed connection.
    fake::Server server([](fake::Peer& p) {
      p.readLine();
      p.line("INFO ARDserver Pro 2.6.5b");
      p.line("ERR 1 users (the maximum) are already connected");
    });
    ardclient::Io io{out, err};
    EXPECT_EQ(ardclient::runInvocation(ardclient::parseCommandLine({"--port", server.port(), "sessions"}), io), 1);
  }
  EXPECT_EQ(err.str(), "ardburn: the server refused the connection: 1 users (the maximum) are already connected\n");
}

// On a terminal the password of --user is asked without echo, and what
// was typed is never shown.
TEST_F(CommandsTest, APasswordIsAskedOnTheTerminal) {
  Rules rules;
  rules.answers["login"] = {"OK LOGIN completed"};
  rules.answers["listSessions"] = {"HINT trip", "OK "};
  Typist typist;
  typist.steps = {{"Password for joe on 127.0.0.1: ", "tea for two\n"}};
  Result r = runAtTerminal(rules, {"--user", "joe", "sessions"}, typist);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(typist.allPromptsSeen) << typist.transcript;
  // One entry, and false: there was a single prompt, and echo was off when it was shown.
  EXPECT_EQ(typist.echoed, std::vector<bool>{false});
  EXPECT_TRUE(sent(rules, "login joe tea%20for%20two"));
  // Looks for a fragment, so even a partly shown password would be noticed.
  EXPECT_EQ(typist.transcript.find("tea"), std::string::npos) << typist.transcript;
  EXPECT_EQ(r.out, "trip\n");
}

TEST_F(CommandsTest, BlankingAsksOnATerminalUnlessTold) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // "y" and "YES" both agree. A bare return takes the default, the capital N in the prompt, and
    // blanks nothing.
    std::string answer;  // empty: no question expected
    bool blanks;
    int status;
  } cases[] = {
      {"yes", {"blank", "all", "--medium", "CD-RW"}, "y\n", true, 0},
      {"YES", {"blank", "all", "--medium", "CD-RW"}, "YES\n", true, 0},
      {"no", {"blank", "all", "--medium", "CD-RW"}, "n\n", false, 1},
      {"just return", {"blank"}, "\n", false, 1},
      {"--yes", {"blank", "--yes"}, "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules rules;
    rules.answers["blank"] = {"HINT cdrecord started", "HINT blanked writer 2 ARDSIM%20W1 CD-RW",
                              "OK cdrecord success"};
    Typist typist;
    // More than two arguments means that --medium was given. For "blank" alone the question speaks
    // of a rewritable disc in general.
    std::string medium = c.args.size() > 2 ? "CD-RW" : "rewritable disc";
    if (!c.answer.empty())
      typist.steps = {{"erases the " + medium + " in the first free writer", ""}, {"Blank it? [y/N] ", c.answer}};
    // Of the three drives just number 2 can blank a disc: 1 lists no media at all, and 3 writes
    // CD-R, which cannot be erased.
    std::string page = statusPage({{"1", "READER", "", "free"},
                                   {"2", "ARDSIM W1", "CD-R, CD-RW, DVD+RW", "free"},
                                   {"3", "OLD CD-R", "CD-R", "free"}});
    // With --yes there is no question and no list of drives, so no page is provided for that case.
    Result r = runAtTerminal(rules, c.args, typist, c.answer.empty() ? "" : page);
    EXPECT_TRUE(typist.allPromptsSeen) << typist.transcript;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(sent(rules, "blank"), c.blanks);
    // The writers that can blank it, and only those.
    if (!c.answer.empty()) {
      // The line ends are "\r\n" because a terminal puts a carriage return before each newline
      // written to it.
      EXPECT_NE(typist.transcript.find("\r\n  drive 2  ARDSIM W1  (free)\r\n"), std::string::npos) << typist.transcript;
      EXPECT_EQ(typist.transcript.find("drive 3"), std::string::npos) << typist.transcript;
      EXPECT_EQ(typist.transcript.find("drive 1"), std::string::npos) << typist.transcript;
    }
    if (c.answer.empty()) {
      EXPECT_EQ(typist.transcript, "");
    }
    if (c.blanks) {
      // Drive, name and medium come from the server's "HINT blanked writer 2 ARDSIM%20W1 CD-RW",
      // with %20 decoded, and not from the status page.
      EXPECT_NE(r.out.find("the CD-RW in drive 2 (ARDSIM W1)\nblanked\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.err, "ardburn: nothing blanked\n");
    }
  }
}

TEST_F(CommandsTest, NewPasswordTypedTwice) {
  struct Case {
    const char* name;
    std::string first, second;
    bool changes;
    std::string err;
  } cases[] = {
      {"the same twice", "coffee 4 two", "coffee 4 two", true, ""},
      {"a typo", "coffee 4 two", "coffee 4 tow", false, "ardburn: the passwords do not match: nothing changed\n"},
      {"nothing", "", "", false, "ardburn: no password given: nothing changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules rules;
    rules.answers["login"] = {"OK LOGIN completed"};
    // The file supplies the old password for the login, so the terminal is asked for the new one
    // alone.
    testsupport::writeFile(root_ + "/pw", "old one\n");
    Typist typist;
    typist.steps = {{"New password for joe: ", c.first + "\n"}};
    // An empty first answer ends the dialogue at once; a second step would wait for a prompt that
    // does not come.
    if (!c.first.empty()) typist.steps.push_back({"Retype the new password: ", c.second + "\n"});
    Result r = runAtTerminal(rules, {"--user", "joe", "--password-file", root_ + "/pw", "passwd"}, typist);
    EXPECT_TRUE(typist.allPromptsSeen) << typist.transcript;
    EXPECT_EQ(typist.echoed, std::vector<bool>(typist.steps.size(), false));
    EXPECT_EQ(sent(rules, "changePassword coffee%204%20two"), c.changes);
    // The line above checks the exact password; this one makes sure that in the failing cases no
    // changePassword goes out at all, whatever its argument.
    EXPECT_EQ(sent(rules, "changePassword"), c.changes);
    EXPECT_EQ(r.status, c.changes ? 0 : 1);
    if (c.changes) {
      EXPECT_EQ(r.out, "the password of joe is changed\n");
      // The change succeeds, yet standard error is not empty: the file is left as it was, and the
      // user is told that it no longer fits.
      EXPECT_EQ(r.err, "ardburn: " + root_ + "/pw still holds the old password\n");
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(typist.transcript.find("coffee"), std::string::npos) << typist.transcript;
  }
}

// What the server reports of each copy, and of a disc left open.
TEST_F(CommandsTest, CopiesTellTheirDriveAndOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> answer;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"both done",
       {"--copies", "2"},
       {"HINT copy 2 writer 1 W%201 CD-R OK", "HINT copy 1 writer 2 W%202 CD-RW OK", "OK cdrecord success"},
       0,
       "copy 1 (drive 2 W 2, CD-RW): done\ncopy 2 (drive 1 W 1, CD-R): done\ndone\n",
       ""},
      {"a helper failed while the job succeeded",
       {"--copies", "2"},
       {"HINT copy 1 writer 1 W%201 CD-R OK", "HINT copy 2 writer 2 W%202 CD-R ERR write failed (Write error)",
        "OK cdrecord success"},
       1,
       "copy 1 (drive 1 W 1, CD-R): done\ncopy 2 (drive 2 W 2, CD-R): failed: write failed (Write error)\n",
       "ardburn: 1 of 2 copies failed\n"},
      {"one never made",
       {"--copies", "3"},
       {"HINT copy 1 writer 1 W%201 CD-R OK", "HINT copy 2 writer 1 W%201 - ERR waiting for writer cancelled",
        "ERR waiting for writer cancelled"},
       1,
       "copy 1 (drive 1 W 1, CD-R): done\ncopy 2 (drive 1 W 1): failed: waiting for writer cancelled\ncopy 3: not "
       "made\n",
       "ardburn: burning failed: waiting for writer cancelled\n"},
      {"left open",
       {"--multi"},
       {"HINT copy 1 writer 1 W%201 CD-R OK", "OK cdrecord success"},
       0,
       "the disc is left open: burn --multi adds another session, a burn without --multi closes it\ndone\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules rules;
    rules.hints.push_back("maxCopies 4");
    rules.answers["burnSession"] = c.answer;
    std::vector<std::string> args{"burn", root_ + "/disc"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = run(rules, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

// The server's track names become the names of the user's files.
TEST_F(CommandsTest, TrackFaultsNameTheUsersFile) {
  // The map goes from track number to local name: track002 is looked up as 2, and the name is
  // replaced together with its extension.
  EXPECT_EQ(ardclient::withLocalNames("cannot decode audio (track002.wav)", {{1, "a.ogg"}, {2, "bad.mp3"}}),
            "cannot decode audio (bad.mp3)");
  // Neither 1 nor 7 is in the map, so the text comes back unchanged.
  EXPECT_EQ(ardclient::withLocalNames("track001 and track007.iso stay", {{2, "x"}}), "track001 and track007.iso stay");

  testsupport::writeFile(root_ + "/one.wav", "RIFF");
  testsupport::writeFile(root_ + "/bad.mp3", "junk");
  Rules rules;
  rules.hints = {"anonymousUse", "maxSpeed 8", "audioCDSupport", "mp3"};
  // The session already holds 3 tracks, so one.wav becomes track 4 and bad.mp3 track 5. The fault
  // in track005.wav must therefore be reported as bad.mp3; counting from 1 would find no name for
  // it.
  rules.answers["openSession"] = {"HINT files 0", "HINT tracks 3", "OK "};
  rules.answers["login"] = {"OK LOGIN completed"};
  rules.answers["getSessionInfo"] = {"HINT files 0", "HINT tracks 3", "OK "};
  rules.answers["burnSession"] = {"ERR cannot decode audio: sox FAIL (track005.wav)"};
  testsupport::writeFile(root_ + "/pw", "pw\n");
  Result r = run(rules, {"--user", "joe", "--password-file", root_ + "/pw", "burn", "--audio", "--session", "mix",
                         root_ + "/one.wav", root_ + "/bad.mp3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ardburn: burning failed: cannot decode audio: sox FAIL (bad.mp3)\n");
}

TEST_F(CommandsTest, SessionListingsInDetail) {
  Rules rules;
  rules.answers["login"] = {"OK LOGIN completed"};
  // The first line gives 14 files, 0 tracks, 1263 KB and a time in seconds, then the id, which
  // comes last and may contain spaces. 1263 / 1024 is shown as 1.2 MB. The second line is the
  // short form, an id alone.
  rules.answers["listSessions"] = {"HINT 14 0 1263 1000000000 trip 2024", "HINT old-style", "OK "};
  rules.answers["getSessionInfo"] = {"HINT files 3", "HINT tracks 1", "OK "};
  // The kind, the size and the escaped name follow one another. The 352844 bytes of track 2 come
  // out as 0.3 MB, and the 4096 of track 3 round down to 0.0 MB.
  rules.answers["listSession"] = {"HINT d 0 photos",          "HINT f 5 photos/a%20b.txt",
                                  "HINT l 7 linked.txt",      "HINT a 352844 track002.wav 2",
                                  "HINT i 4096 track003.iso", "OK "};
  testsupport::writeFile(root_ + "/pw", "pw\n");
  std::vector<std::string> login{"--user", "joe", "--password-file", root_ + "/pw"};
  // Puts the login options in front of a subcommand. It works on a copy, so login can be used
  // again for the next run.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = login;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  Result listed = run(rules, with({"sessions", "-l"}));
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The same rules serve three runs here and their commands add up, so this is checked before the
  // next run adds more.
  EXPECT_TRUE(sent(rules, "listSessions -l"));
  std::istringstream lines(listed.out);
  std::string header, trip, old;
  std::getline(lines, header);
  std::getline(lines, trip);
  std::getline(lines, old);
  EXPECT_EQ(header.rfind("SESSION", 0), 0u) << listed.out;
  EXPECT_EQ(trip.rfind("trip 2024", 0), 0u) << listed.out;
  // The check stops at the month: second 1000000000 falls on 8 or 9 September 2001 depending on
  // the time zone.
  EXPECT_NE(trip.find("1.2 MB     14      0  2001-09-"), std::string::npos) << trip;
  // An older server sends the ids alone: their counters are asked for.
  EXPECT_EQ(old.rfind("old-style", 0), 0u) << listed.out;
  // The 3 and 1 come from the answer to getSessionInfo, which tells neither size nor date, so
  // those columns show "-".
  EXPECT_NE(old.find("-      3      1  -"), std::string::npos) << old;

  Result contents = run(rules, with({"ls", "trip"}));
  ASSERT_EQ(contents.status, 0) << contents.err;
  EXPECT_EQ(contents.out,
            "d            -  photos/\n"
            "f            5  photos/a b.txt\n"
            "f            7  linked.txt  (linked)\n"
            "track 2  audio  0:02  (0.3 MB)\n"
            "track 3  image  (0.0 MB)\n");

  // Changed between two runs, when no server is using the rules. The bare "unknown command" must
  // reach the user as an explanation that the server is too old.
  rules.answers["removeSession"] = {"ERR unknown command"};
  Result old_server = run(rules, with({"rm", "trip"}));
  EXPECT_EQ(old_server.status, 1);
  EXPECT_EQ(old_server.err, "ardburn: rm: the server cannot remove sessions (it is older than this ardburn)\n");
}
