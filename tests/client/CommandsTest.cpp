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
#include "Reply.h"

namespace fs = std::filesystem;

namespace {

// A server that answers every command "OK " unless a rule says otherwise,
// reads the bytes of uploads and records the command lines.
struct Rules {
  // First word -> the lines to send (the last one final).
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> commands;  // as received, after the greeting
  std::vector<std::string> hints{"anonymousUse", "maxSpeed 8", "verify"};
};

void serve(fake::Peer& p, Rules& rules) {
  if (p.readLine() != "ARDP\r") return;
  fake::greet(p, rules.hints);
  for (;;) {
    std::string line = p.readLine();
    if (line.empty()) return;
    rules.commands.push_back(line);
    std::vector<std::string> w = ardclient::splitWords(line);
    if (w[0] == "putFile") p.readBytes(std::stoul(w[2]));
    if (w[0] == "putFileContinue") p.readBytes(std::stoul(w[1]));
    if (w[0] == "putTrack") p.readBytes(std::stoul(w[2]));
    auto it = rules.answers.find(w[0]);
    if (it == rules.answers.end()) p.line("OK ");
    else
      for (const std::string& l : it->second) p.line(l);
    if (w[0] == "quit") return;
  }
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result run(Rules& rules, std::vector<std::string> args) {
  std::ostringstream out, err;
  int status;
  {
    fake::Server server([&](fake::Peer& p) { serve(p, rules); });
    args.insert(args.begin(), {"--port", server.port(), "--timeout", "5"});
    ardclient::Io io{out, err};
    status = ardclient::runInvocation(ardclient::parseCommandLine(args), io);
  }
  return {status, out.str(), err.str()};
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ardclient-cmd-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/disc/docs");
    std::ofstream(root_ + "/disc/docs/a.txt") << "hello";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

}  // namespace

TEST_F(CommandsTest, BurnExitStatusFollowsTheFinalReply) {
  struct Case {
    std::string name;
    std::vector<std::string> answer;
    int status;
    std::string out;  // part of standard output
    std::string err;  // part of standard error
    bool quits;
  };
  const Case cases[] = {
      {"success", {"HINT cdrecord started", "HINT Track 01: 1 of 1", "OK cdrecord success"}, 0,
       "writing\nwriting 100%\ndone\n", "", true},
      {"no writer", {"ERR No 8x DVD+R writer available!"}, 1, "", "ardburn: burning failed: No 8x DVD+R writer available!\n",
       true},
      {"a failed write", {"HINT cdrecord started", "ERR write failed (Write error)"}, 1, "writing\n",
       "burning failed: write failed (Write error)", true},
      {"offline", {"HINT rank 1", "OK burning offline"}, 0, "the server goes on burning without ardburn", "", false},
      {"an odd success", {"OK file stored"}, 1, "", "unexpected answer: OK file stored", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules rules;
    rules.answers["burnSession"] = c.answer;
    Result r = run(rules, {"burn", root_ + "/disc"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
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
  std::ofstream(root_ + "/pw") << "se cret\nsecond line\n";
  Result r = run(rules, {"--user", "joe", "--password-file", root_ + "/pw", "burn", root_ + "/disc", "--session",
                         "trip 1", "--copies", "2", "--speed", "4", "--medium", "DVD+R", "--verify", "--key",
                         "K%1", "--multi", "--volume-id", "Trip"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> c = rules.commands;
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(c[0], "setProtocol 4");
  EXPECT_EQ(c[1].rfind("system ", 0), 0u);
  EXPECT_EQ(c[2].rfind("user ", 0), 0u);
  EXPECT_EQ(c[3], "login joe se%20cret");
  std::vector<std::string> rest(c.begin() + 4, c.end());
  // The order that matters, and what travels how.
  auto at = [&](const std::string& prefix) {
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
  EXPECT_GT(at("setWriteProtection K%25251"), 0);  // escaped twice: the server decodes it twice
  EXPECT_GT(at("setVolumeID Trip"), 0);
  EXPECT_EQ(at("setCloseCD"), -1);                 // --multi leaves the disc open
  EXPECT_GT(at("mkdir docs 755 "), at("setVerify"));
  EXPECT_GT(at("putFile docs/a.txt 5 644 "), at("mkdir docs"));
  EXPECT_EQ(at("burnSession multi"), static_cast<int>(rest.size()) - 2);
  EXPECT_EQ(rest.back(), "quit");
  EXPECT_EQ(r.out.find("se cret"), std::string::npos);
  EXPECT_EQ(r.err.find("se cret"), std::string::npos);
}

TEST_F(CommandsTest, ListingsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> answer;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"list", "music"}, "list",
       {"HINT d 4096 old%20stuff", "HINT f 3840000 my%20song.mp3 MP3 240", "HINT f 12 caf%E9.txt", "OK list done"}, 0,
       "d         4096  old stuff\nf      3840000  my song.mp3  MP3 4:00\nf           12  caf\xc3\xa9.txt\n", ""},
      {{"list"}, "list", {"ERR not a directory"}, 1, "", "ardburn: list: not a directory\n"},
      {{"sessions"}, "listSessions", {"HINT 0007", "HINT trip 1", "OK "}, 0, "0007\ntrip 1\n", ""},
      {{"sessions"}, "listSessions", {"ERR Anonymous use is not permitted."}, 1, "",
       "ardburn: listSessions: Anonymous use is not permitted.\n"},
      {{"session-info", "trip 1"}, "getSessionInfo", {"HINT files 3", "HINT tracks 1", "OK "}, 0,
       "files 3\ntracks 1\n", ""},
      {{"projects"}, "listProjects", {"HINT my%20p 3 0 120 0", "OK "}, 0, "my p                          3 files    0 tracks        120 KB  -\n", ""},
      {{"projects"}, "listProjects", {"ERR Cannot open the directory /srv/projects/Linux-joe-pc"}, 0, "",
       "ardburn: no projects\n"},
      {{"projects"}, "listProjects", {"ERR Anonymous use is not permitted."}, 1, "",
       "ardburn: listProjects: Anonymous use is not permitted.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.command);
    Rules rules;
    rules.answers[c.command] = c.answer;
    Result r = run(rules, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CommandsTest, AKeptSessionTakesOnlyWhatTheServerBurns) {
  // The server burns a disc of the kind of a session's first track: files
  // go on in its data track, but files after audio tracks and audio after
  // files would never reach the disc.
  std::ofstream(root_ + "/song.wav") << "RIFF";
  std::ofstream(root_ + "/pw") << "secret\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string files, tracks;  // what the session holds
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"files into a new session", {"upload", root_ + "/disc"}, "0", "0", 0, ""},
      {"files into a session with files", {"upload", root_ + "/disc"}, "2", "1", 0, ""},
      {"files after audio", {"burn", root_ + "/disc"}, "0", "2", 1,
       "ardburn: session trip holds 2 tracks and no files; files added after them would not be burnt: use a "
       "new session\n"},
      {"audio after audio", {"upload", "--audio", root_ + "/song.wav"}, "0", "2", 0, ""},
      {"audio after files", {"burn", "--audio", root_ + "/song.wav"}, "3", "1", 1,
       "ardburn: session trip holds files (3 files, 1 track); audio tracks added after them would not be burnt: "
       "use a new session\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules rules;
    rules.hints.push_back("audioCDSupport");
    rules.answers["login"] = {"OK LOGIN completed"};
    rules.answers["getSessionInfo"] = {"HINT files " + c.files, "HINT tracks " + c.tracks, "OK "};
    rules.answers["openSession"] = {"HINT files " + c.files, "HINT tracks " + c.tracks, "OK "};
    rules.answers["burnSession"] = {"OK cdrecord success"};
    std::vector<std::string> args{"--user", "joe", "--password-file", root_ + "/pw", "--session", "trip"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(rules, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    bool opened = false;
    for (const std::string& line : rules.commands) opened = opened || line.rfind("openSession", 0) == 0;
    EXPECT_EQ(opened, c.status == 0);
  }
}

TEST_F(CommandsTest, CancellingAJobTellsWhatTheServerCanStop) {
  // Ctrl-C sets the flag; the server stops a wait at once, a write only
  // after it.
  struct Case {
    std::string name;
    std::string before;                // the job's line before the Ctrl-C
    std::vector<std::string> answer;   // after the cancel arrived
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"during the wait", "HINT writer reserved", {"ERR reservation cancelled"}, 130, "cancelling ...\n",
       "ardburn: cancelled (reservation cancelled)\n"},
      {"during the write", "HINT cdrecord started", {"HINT Track 01: 5 of 5", "OK cdrecord success"}, 0,
       "cancelling: the server finishes writing first and stops at the next wait or verification\n",
       "ardburn: the job was done before it could be cancelled\n"},
      {"a verification after the write", "HINT cdrecord started",
       {"HINT verifying", "HINT percentDone 30", "OK cdrecord success"}, 130, "verifying 30%\n",
       "ardburn: verification cancelled: the disc is written but was not compared with its source\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> interrupt{false};
    std::string afterJob;
    std::ostringstream out, err;
    int status;
    {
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
          interrupt = true;
          if (p.readLine() != "cancel") return;
          for (const std::string& l : c.answer) p.line(l);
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
    if (offered) rules.hints.push_back("copySupport");
    rules.answers["burnCopy"] = {"OK cdrecord success"};
    Result r = run(rules, {"copy"});
    EXPECT_EQ(r.status, offered ? 0 : 1);
    bool asked = false;
    for (const std::string& line : rules.commands) asked = asked || line == "burnCopy";
    EXPECT_EQ(asked, offered);
    if (!offered) {
      EXPECT_EQ(r.err, "ardburn: the server does not copy discs (copying is off in its configuration, or it knows "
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
  const Case cases[] = {
      {{"--port", "1", "sessions"}, 3, "ardburn: cannot connect to 127.0.0.1 port 1: Connection refused\n"},
      {{"--port", "1", "upload", root_ + "/none"}, 1,
       "ardburn: cannot use " + root_ + "/none: No such file or directory\n"},
      {{"--port", "1", "--user", "joe", "--password-file", root_ + "/nopw", "sessions"}, 1,
       "ardburn: cannot read the password file " + root_ + "/nopw: No such file or directory\n"},
      {{"--port", "1", "burn", "--session", "x"}, 2,
       "ardburn: burning a session uploaded before needs --user: anonymous sessions end with their connection\n"},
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
