// The protocol core over a socket pair: greeting, framing, the command
// table's argument rules, escaping both ways, options and login.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "../ConnectionProbe.h"
#include "../core/TLSTestSupport.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "config/Accounts.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Sys.h"
#include "queues/JobRegistry.h"
#include "queues/WriterTable.h"
#include "recording/ServerPro.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace {

// A server's directories and settings in a temporary tree. The configuration and the accounts it
// installs are process-wide, so a test creates its Instance before any connection; declared first,
// it is also destroyed last, after the connections have joined their server threads.
class Instance {
 public:
  // Extra "key=value" lines go behind the four directory settings, one per line.
  explicit Instance(const std::vector<std::string>& extraLines = {}) {
    dir_ = tree_.path();
    tree_.makeDirs({"etc", "log", "spool", "projects", "export"});
    std::string cfg = "logDir=" + (dir_ / "log").string() + "\n" + "spoolDir=" + (dir_ / "spool").string() + "\n" +
                      "projectsDir=" + (dir_ / "projects").string() + "\n" + "exportDir=" + (dir_ / "export").string() +
                      "\n";
    for (const auto& l : extraLines) cfg += l + "\n";
    testsupport::writeFile(dir_ / "etc" / "config", cfg);
    // The third line lacks its newline on purpose: GreetingOrder expects the first two to be sent
    // and this one to be left out.
    testsupport::writeFile(dir_ / "etc" / "greeting", "Hello there.\nSecond line.\nno newline");
    testsupport::writeFile(dir_ / "etc" / "accounts", "");
    // The configuration directory (accounts, greeting) follows $ARDserverConfig.
    ::setenv("ARDserverConfig", (dir_ / "etc" / "config").c_str(), 1);
    // Comes after the files are written and the variable is set, since loading depends on both.
    Config::load(String());
    setAccounts(std::make_unique<Accounts>((dir_ / "etc" / "accounts").string()));
  }
  fs::path dir() const { return dir_; }

 private:
  testsupport::TempTree tree_{"proto"};
  fs::path dir_;
};

// A client end talking to a ServerPro that runs on its own thread.
class Connection {
 public:
  // sv_[0] is the client's end and sv_[1] the server's. The descriptor is copied into the lambda,
  // so the thread does not read sv_ itself.
  Connection() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    thread_ = std::thread([fd = sv_[1]] {
      {
        // The inner block destroys the ServerPro before the socket is shut down, so its destructor
        // still has a working connection.
        ServerPro server(fd);
        server.run();
      }
      ::shutdown(fd, SHUT_RDWR);  // as the connection thread's socket close does
    });
  }
  // Shutting down only the write side gives the server its end of input while it can still send
  // replies. Both descriptors stay open until the thread is joined; closed earlier, their numbers
  // could be reused while the server is still using them.
  ~Connection() {
    ::shutdown(sv_[0], SHUT_WR);
    thread_.join();
    ::close(sv_[0]);
    ::close(sv_[1]);
  }
  void send(const std::string& text) { ASSERT_TRUE(sys::writeAll(sv_[0], text.data(), text.size())); }
  // Returns one line without its newline. "<eof>" means that nothing came before the stream ended
  // or the wait ran out, which callers cannot tell apart. A partial line is returned as it is, and
  // an empty line gives an empty string.
  std::string readLine() {
    std::string line;
    char c;
    // One byte at a time, so that nothing behind the newline is taken from the socket and lost to
    // the next call.
    while (sys::waitFd(sv_[0], false, 5000) > 0 && ::read(sv_[0], &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line.empty() ? "<eof>" : line;
  }
  // Lines up to and including the next final reply.
  std::vector<std::string> reply() {
    std::vector<std::string> lines;
    for (;;) {
      std::string l = readLine();
      lines.push_back(l);
      // The prefixes include the space, so a success without text arrives as "OK ", which is why
      // the tables below spell it that way.
      if (l == "<eof>" || l.starts_with("OK ") || l.starts_with("ERR ")) return lines;
    }
  }
  // Drops the INFO and HINT lines before the final reply; tests that need them use send and reply.
  std::string final(const std::string& command) {
    send(command + "\n");
    return reply().back();
  }
  std::vector<std::string> greeting() { return reply(); }

 private:
  int sv_[2];
  std::thread thread_;
};

// The same over TLS: the server reads and replies through a TLSStream.
class TlsConnection {
 public:
  // The handshake is finished on the calling thread before the server thread starts, so the two
  // ends are not used from both sides during it.
  explicit TlsConnection(std::shared_ptr<const TLSContext> context) : pair_(std::move(context)) {
    EXPECT_EQ(pair_.handshake(), "");
    // The lambda uses pair_ through this. That holds because the destructor joins the thread
    // before any member is destroyed.
    thread_ = std::thread([this] {
      {
        ServerPro server(pair_.server());
        server.run();
      }
      pair_.server().closeOrderly();
    });
  }
  ~TlsConnection() {
    // Tells the server that no more input comes; without it the join could wait for a server that
    // is still reading.
    pair_.client().closeNotify();
    thread_.join();
  }
  std::string final(const std::string& command) {
    pair_.client().write(command + "\n");
    return reply();
  }
  std::string reply() {
    for (;;) {
      std::string l = pair_.client().readLine();
      // An empty string ends the loop as well and is returned, so a missing reply fails the
      // caller's comparison instead of looping on.
      if (l.empty() || l.starts_with("OK ") || l.starts_with("ERR ")) return l;
    }
  }

 private:
  tlstest::Pair pair_;
  std::thread thread_;
};

// Gives an empty string for a missing or empty file. A newline at the end of the file does not
// count as a further empty line.
std::string lastLineOf(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

}  // namespace

TEST(Protocol, GreetingOrder) {
  Instance instance;
  Connection c;
  auto lines = c.greeting();
  // ASSERT rather than EXPECT, because the lines below index into the vector.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "INFO ARDserver Pro 2.6.5b");
  EXPECT_EQ(lines[1], "HINT anonymousUse");
  // The greeting text is searched for, not expected at a fixed index, since HINT lines may stand
  // before it. From there on the order is exact.
  auto hello = std::find(lines.begin(), lines.end(), "INFO Hello there.");
  ASSERT_NE(hello, lines.end());
  EXPECT_EQ(*(hello + 1), "INFO Second line.");
  EXPECT_EQ(*(hello + 2), "OK connected");  // the last line has no newline: not sent
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HINT defaultSpeed 8 4 4"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HINT maxMBTransferPerProject 800"), lines.end());
}

TEST(Protocol, OneFinalReplyPerCommand) {
  Instance instance;
  Connection c;
  c.greeting();
  // The rows run in order over one connection, so a refused command must also leave the next one
  // in step. 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, a valid protocol, so its
  // refusal shows that the number is not wrapped. For setCopies, 0 and 11 are refused while 3
  // passes.
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"noop", "OK "},
      {"NOOP", "OK "},
      {"client whatever", "OK "},
      {"", "ERR empty command"},
      {"   ", "ERR empty command"},
      {"foo", "ERR unknown command"},
      {"add x", "ERR unknown command"},
      {"setCopies", "ERR missing or invalid argument"},
      {"setCopies 0", "ERR missing or invalid argument"},
      {"setCopies 11", "ERR missing or invalid argument"},
      {"setCopies 2x", "ERR missing or invalid argument"},
      {"setCopies 3", "OK "},
      {"setSpeed", "ERR missing or invalid argument"},
      {"setSpeed 99", "OK "},
      {"setProtocol x", "ERR invalid"},
      {"setProtocol 4294967297", "ERR invalid"},
      {"setSpeed -9999999999", "ERR missing or invalid argument"},
      {"getSessionInfo", "ERR in command getSessionInfo"},
      {"setVolumeID", "ERR setVolumeID <ID>"},
      {"setAcceptKey a b", "ERR setAcceptKey <key>"},
      {"setWriteProtection", "ERR setWriteProtection <key>"},
      {"setBootImage", "ERR setBootImage <filename>"},
      {"setBootImage ../x", "ERR file name contains /../"},
      {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]"},
      {"setMedium CD-R", "OK "},
      {"listProjects extra", "ERR error in command"},
      {"saveProject p", "ERR Not logged in."},
      {"changePassword x", "ERR Not logged in."},
      {"mkdir a 755 0", "ERR no open session"},
      {"setVerify", "OK "},
      {"setJoliet yes please", "OK "},
      {"one two three four five six seven", "ERR unknown command"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    // Compares the whole final line, so an added word or a missing trailing space fails too.
    EXPECT_EQ(c.final(k.line), k.reply);
  }
  // The unknown commands left their raw lines in the log directory.
  EXPECT_TRUE(fs::exists(instance.dir() / "log" / "lineStr"));
}

TEST(Protocol, UnknownCommandsShareOneRingOfDumps) {
  Instance instance;
  // Three connections with 60 unknown commands each make 180 dumps. Were the files counted per
  // connection, more than 100 could remain; the test expects exactly 100, with the very last
  // command among them.
  for (int connection = 0; connection < 3; ++connection) {
    // Destroyed at the end of each round, which joins its server thread, so the dumps are complete
    // before the directory is read.
    Connection c;
    c.greeting();
    for (int i = 0; i < 60; ++i)
      ASSERT_EQ(c.final("bogus" + std::to_string(connection) + "-" + std::to_string(i)), "ERR unknown command");
  }
  fs::path dir = instance.dir() / "log" / "lineStr";
  int files = 0;
  bool lastKept = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(fs::file_size(entry.path()), 1024u);
    std::string text = testsupport::readFile(entry.path());
    // Only the start is compared, because a dump is 1024 bytes long however short the command was.
    if (text.rfind("bogus2-59", 0) == 0) lastKept = true;
  }
  EXPECT_EQ(files, 100);
  EXPECT_TRUE(lastKept);
}

TEST(Protocol, SilentClientsAreClosedAfterTheirIdleLimit) {
  using std::chrono::milliseconds;
  // The lower bound of 700 ms leaves some slack below the one-second limit, and the upper bounds
  // allow for a slow machine. The upload row announces 10 bytes but sends 3, so the silence falls
  // in the middle of the file data.
  struct Case {
    const char* setting;
    const char* sent;  // before the client falls silent
    bool closed;       // within the time allowed
    int minMs, maxMs;  // when it is closed
  } cases[] = {
      {"idleTimeout=1", "", true, 700, 3000},
      {"idleTimeout=1", "noop\n", true, 700, 3000},
      {"idleTimeout=1", "noop\nno", true, 700, 3000},  // a line that never ends
      {"idleTimeout=1", "newSession\nputFile a.txt 10 644 0\nabc", true, 700, 4000},
      {"idleTimeout=0", "noop\n", false, 0, 2000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.setting) + " after <" + k.sent + ">");
    // A new Instance for each row, because the setting takes effect when the configuration is
    // loaded.
    Instance instance({k.setting});
    Connection c;
    c.greeting();
    // Taken before sending, so the measured time cannot come out shorter than the silence.
    auto start = std::chrono::steady_clock::now();
    c.send(k.sent);
    std::vector<std::string> lines;
    if (k.closed) {
      for (std::string l = c.readLine(); l != "<eof>"; l = c.readLine()) lines.push_back(l);
      auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_GE(took, k.minMs);
      EXPECT_LT(took, k.maxMs);
    } else {
      // With the limit at 0 the client stays silent for two seconds. The reply to its first noop
      // is still waiting in the socket, and a second noop shows that the connection lives.
      std::this_thread::sleep_for(milliseconds(k.maxMs));
      EXPECT_EQ(c.reply().back(), "OK ");
      EXPECT_EQ(c.final("noop"), "OK ");
    }
  }
}

TEST(Protocol, NoReplyCommandsKeepRepliesPaired) {
  Instance instance;
  Connection c;
  c.greeting();
  // The three lines go out in one write. reply() stops at the first final line, which must be a
  // bare "OK " with nothing before it.
  c.send("setAcceptMedium\ncancel\nnoop\n");
  EXPECT_EQ(c.reply(), std::vector<std::string>{"OK "});
}

TEST(Protocol, ControlCharacterEndsTheConnection) {
  Instance instance;
  Connection c;
  c.greeting();
  c.send("noop\tx\n");
  EXPECT_EQ(c.readLine(), "ERR command contains control-characters");
  // The tab costs the client the connection, not just the command: after the one error line
  // nothing more follows.
  EXPECT_EQ(c.readLine(), "<eof>");
}

TEST(Protocol, QuitEndsTheConnection) {
  Instance instance;
  Connection c;
  c.greeting();
  EXPECT_EQ(c.final("quit"), "OK ");
  EXPECT_EQ(c.readLine(), "<eof>");
}

TEST(Protocol, AnonymousUseOff) {
  Instance instance({"anonymousUse=off"});
  Connection c;
  c.greeting();
  // Refused before any login, while the system and setProtocol commands below are still answered.
  EXPECT_EQ(c.final("noop"), "ERR Anonymous use is not permitted.");
  EXPECT_EQ(c.final("system Linux 6"), "OK ");
  EXPECT_EQ(c.final("setProtocol 4"), "OK ");
  // A refused upload still swallows its bytes: the next line is in step.
  c.send("putFile a.txt 5 644 0\nHELLOnoop\n");
  EXPECT_EQ(c.reply().back(), "ERR Anonymous use is not permitted.");
  EXPECT_EQ(c.reply().back(), "ERR Anonymous use is not permitted.");  // the noop behind the bytes
  // Login reaches the account check although anonymous use is off. Protocol 4 set above matters:
  // at the starting protocol the answer would be "OK LOGIN completed" whatever the password.
  EXPECT_EQ(c.final("login nobody secret"), "ERR Unknown user.");
  // Leaving is never refused.
  EXPECT_EQ(c.final("quit"), "OK ");
  EXPECT_EQ(c.readLine(), "<eof>");
}

TEST(Protocol, ConnectionLimit) {
  Instance instance({"maxOpenConnections=1"});
  Connection first;
  // Waiting for the first greeting makes sure this connection is counted before the second one
  // starts; otherwise either of them could be the one refused.
  EXPECT_EQ(first.greeting().back(), "OK connected");
  Connection second;
  EXPECT_EQ(second.greeting().back(), "ERR 1 users (the maximum) are already connected");
  EXPECT_EQ(second.readLine(), "<eof>");
}

TEST(Protocol, LoginAtProtocolOneChangesNothing) {
  Instance instance;
  accounts().add("joe", Accounts::hashPassword("right").cString(), "");
  Connection c;
  c.greeting();
  // At the starting protocol even a wrong password is answered with success, but the refused
  // saveProject shows that nobody was logged in.
  EXPECT_EQ(c.final("login joe wrong"), "OK LOGIN completed");
  EXPECT_EQ(c.final("saveProject p1"), "ERR Not logged in.");
  EXPECT_EQ(c.final("setProtocol 4"), "OK ");
  EXPECT_EQ(c.final("login joe wrong"), "ERR Invalid password.");
  EXPECT_EQ(c.final("login joe right"), "OK LOGIN completed");
  EXPECT_EQ(c.final("changePassword newer"), "OK ");
  // Opened while the first connection is still there: the changed password must hold for it at
  // once, so the old one is refused and the new one accepted.
  Connection again;
  again.greeting();
  EXPECT_EQ(again.final("setProtocol 3"), "OK ");
  EXPECT_EQ(again.final("login joe right"), "ERR Invalid password.");
  EXPECT_EQ(again.final("login joe newer"), "OK LOGIN completed");
  // The log never holds a password.
  std::string text = testsupport::readFile(instance.dir() / "log" / "log");
  EXPECT_EQ(text.find("newer"), std::string::npos);
  EXPECT_EQ(text.find("right"), std::string::npos);
}

TEST(Protocol, NewAccountRules) {
  Instance instance;
  Connection c;
  c.greeting();
  // In the first five rows the address is acceptable, so the name decides. The last row has a
  // valid name and therefore reaches the check of the address.
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"newAccount log x@y", "ERR reserved user name"}, {"newAccount a.log x@y", "ERR reserved user name"},
      {"newAccount a-b x@y", "ERR invalid user name"},  {"newAccount a/b x@y", "ERR invalid user name"},
      {"newAccount a..b x@y", "ERR invalid user name"}, {"newAccount ok -oProxy", "ERR invalid mail address"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c.final(k.line), k.reply);
  }
}

TEST(Protocol, NewAccountMailsThePasswordWithoutAShell) {
  Instance instance;
  fs::path script = instance.dir() / "mail.sh";
  fs::path record = instance.dir() / "mail.txt";
  testsupport::writeFile(
      script, "#!/bin/sh\nprintf '%s|' \"$@\" > " + record.string() + "\ncat >> " + record.string() + "\n", 0700);
  ::setenv("ARDENTIS_MAIL_PROGRAM", script.c_str(), 1);
  {
    // The block ends the connection and joins its server thread before the variable is removed,
    // since changing the environment while another thread reads it is not safe.
    Connection c;
    c.greeting();
    EXPECT_EQ(c.final("newAccount alice alice&&reboot$HOME@example.org"), "OK added");
  }
  ::unsetenv("ARDENTIS_MAIL_PROGRAM");
  std::string text = testsupport::readFile(record);
  // Matches only the start, as the password that follows differs. The ampersands and $HOME arrive
  // unchanged in a single argument behind "--", which they would not if a shell had read the
  // command line.
  EXPECT_EQ(text.rfind("-s|ardentis Account|--|alice&&reboot$HOME@example.org|User: alice, Password: ", 0), 0u) << text;
  EXPECT_TRUE(accounts().find("alice").has_value());
}

TEST(Protocol, FailedMailRollsTheAccountBack) {
  Instance instance;
  ::setenv("ARDENTIS_MAIL_PROGRAM", "/bin/false", 1);
  {
    Connection c;
    c.greeting();
    // /bin/false takes no mail and exits with a failure status, which the server reports to the
    // client.
    EXPECT_EQ(c.final("newAccount bob bob@example.org"), "ERR Sending an eMail to bob@example.org failed.");
  }
  ::unsetenv("ARDENTIS_MAIL_PROGRAM");
  // The account must not outlive the failed mail.
  EXPECT_FALSE(accounts().find("bob").has_value());
}

TEST(Protocol, ByteCountsAreDigitsThatFitSixtyFourBits) {
  // One leading plus and any leading zeros are accepted, so the value decides and not the length.
  // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit number; one more is refused. A
  // minus is refused even before 0.
  struct Case {
    const char* text;
    std::optional<long long> count;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"0000000000000000000000000005", 5},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5k", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refusal is distinct from a count of 0.
    EXPECT_EQ(Server::byteCount(c.text), c.count);
  }
}

TEST(Protocol, AnnouncedBytesAddUpWithoutOverflow) {
  Instance instance;
  // No socket is needed for calling single methods, so the descriptor is -1.
  Server server(-1);
  server.countAnnounced(9223372036854775000LL);
  // Only 807 is left up to the 64-bit maximum after the first call, so adding 900 stops at the
  // maximum instead of wrapping to a negative total.
  server.countAnnounced(900);
  EXPECT_EQ(server.bytesReceived, 9223372036854775807LL);
  server.countAnnounced(9223372036854775807LL);
  EXPECT_EQ(server.bytesReceived, 9223372036854775807LL);
}

TEST(Protocol, ArgumentDecoding) {
  Instance instance;
  Server server(-1);
  // Protocol 1 uses backslash escapes and leaves percent signs alone; protocol 4 uses %XX and
  // %uXXXX. Decoding makes a single pass: "%2541" becomes "%41" and not "A". What cannot be
  // represented turns into an underscore, such as %u20AC without UTF-8, and an escape cut off
  // right after "%" or "%u" is dropped.
  struct Case {
    int protocol;
    const char* in;
    const char* out;
  } cases[] = {
      {1, "a\\_b", "a b"},  {1, "a\\\\b", "a\\b"}, {1, "end\\", "end"}, {1, "a%20b", "a%20b"}, {4, "a%20b", "a b"},
      {4, "%2541", "%41"},  {4, "%u00e9", "\xe9"}, {4, "%u20AC", "_"},  {4, "%00", "_"},       {4, "%zz", "_"},
      {4, "tail%", "tail"}, {4, "tail%u", "tail"}, {4, "%4", "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    server.options.protocol = c.protocol;
    // A copy, because decodeArgument changes its text in place.
    std::string text = c.in;
    server.decodeArgument(text);
    EXPECT_EQ(text, c.out);
  }
  // With UTF-8 in effect the same escapes give full sequences: three bytes for U+20AC and two for
  // U+00E9, where above they gave an underscore and a single byte.
  config().setEffectiveUTF8(true);
  server.options.protocol = 4;
  std::string text = "%u20AC%u00e9";
  server.decodeArgument(text);
  EXPECT_EQ(text, "\xe2\x82\xac\xc3\xa9");
  // Put back because the configuration is process-wide and some tests, such as NameEncoding, load
  // none of their own.
  config().setEffectiveUTF8(false);
}

TEST(Protocol, NameEncoding) {
  // Names are read as UTF-8: C3 A9 is U+00E9 and becomes %E9, while U+20AC does not fit two hex
  // digits and takes the %u form. A byte that is not valid UTF-8 is written as its own value.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain.txt", "plain.txt"}, {"a b", "a%20b"}, {"100%", "100%25"}, {"\xc3\xa9t\xc3\xa9", "%E9t%E9"},
      {"\xe2\x82\xac", "%u20AC"}, {"\xff", "%FF"},  {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Server::encodeName(c.in), c.out);
  }
}

TEST(Protocol, CheckPathRefusesDotDotComponents) {
  // A name is refused when one whole component is "..", wherever it stands and however many
  // slashes surround it. Dots that are merely part of a longer component pass.
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {{"a/b", false}, {"..", true},   {"a/../b", true}, {"a//..//b", true},
               {"..a", false}, {"a..", false}, {"/..", true},    {"a/..", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused)
      EXPECT_THROW(Server::checkPath(c.name), Exception);
    else
      EXPECT_NO_THROW(Server::checkPath(c.name));
  }
}

TEST(Protocol, OptionsResetByProtocol) {
  Options o;
  // Set before reset(), which picks its defaults by the protocol: the three flags sum to 0 at
  // protocol 4 and to 3 at protocol 1.
  o.protocol = 4;
  o.reset();
  EXPECT_EQ(o.closeCD + o.joliet + o.rockRidge, 0);
  o.protocol = 1;
  o.copies = 5;
  o.reset();
  EXPECT_EQ(o.closeCD + o.joliet + o.rockRidge, 3);
  EXPECT_EQ(o.copies, 1);
}

TEST(Protocol, IdentityNamesAUser) {
  Instance instance;
  // The handlers are called directly, so the test fills in args, argc and openCommands itself
  // before each call.
  ConnectionProbe<> server(-1);
  server.args = {"Linux", "", "", ""};
  server.argc = 1;
  server.openCommands = 1;
  server.cmdSystem();
  server.args = {"noID", "pc7", "", ""};
  server.argc = 2;
  server.openCommands = 1;
  server.cmdUser();
  // The identity joins what the two commands supplied with dashes; the user name "noID" is left
  // out.
  EXPECT_EQ(server.userId, "Linux-pc7");
  ConnectionProbe<> other(-1);
  other.args = {"a/..", "", "", ""};
  other.argc = 1;
  other.openCommands = 1;
  other.cmdSystem();
  other.args = {"u", "h/x", "", ""};
  other.argc = 2;
  other.openCommands = 1;
  other.cmdUser();
  // Slashes become underscores, so the identity stays a single path component: "a/.." turns into
  // "a_..".
  EXPECT_EQ(other.userId, "a_..-u-h_x");
  ConnectionProbe<> escaped(-1);
  escaped.options.protocol = 4;
  // A raw command line with a control character is refused, but here the arguments are set past
  // that check; the newline and the tab must still become underscores.
  escaped.args = {"Lin\nux", "", "", ""};
  escaped.argc = 1;
  escaped.openCommands = 1;
  escaped.cmdSystem();
  escaped.args = {"u\t", "h", "", ""};
  escaped.argc = 2;
  escaped.openCommands = 1;
  escaped.cmdUser();
  EXPECT_EQ(escaped.userId, "Lin_ux-u_-h");
}

TEST(Protocol, ListingsTellPlayingTimesByTheExtensionsSpelling) {
  Instance instance;
  // The length is given because the header ends in a zero byte, which would otherwise be taken as
  // the end of the string.
  std::string mp3("\xFF\xFB\x90\x00", 4);  // 128 kbit/s: 16000 bytes a second
  // At 16000 bytes a second, 160000 bytes play for the 10 seconds expected below.
  mp3.resize(160000, '\0');
  Connection c;
  c.greeting();
  // The content is the same in all four rows; only the spellings "mp3" and "MP3" get a playing
  // time, mixed case does not.
  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"a.mp3", "HINT f 160000 a.mp3 MP3 10"},
      {"b.MP3", "HINT f 160000 b.MP3 MP3 10"},
      {"c.Mp3", "HINT f 160000 c.Mp3"},
      {"d.mP3", "HINT f 160000 d.mP3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::writeFile(instance.dir() / "export" / k.name, mp3);
    c.send(std::string("stat ") + k.name + "\n");
    EXPECT_EQ(c.reply(), (std::vector<std::string>{k.line, "OK "}));
  }
}

// Prompt answers during a wait: a copy worker that takes a forwarded answer
// leaves the connection thread's pending line alone, and a thread holding
// no writer does not read another job's medium record.
TEST(Protocol, PromptAnswersTouchOnlyWhatTheAnsweringThreadOwns) {
  Instance instance({"cdrecordInternalPath=/bin/true"});
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    // Built over a real socket pair, because the second half of the test sends its answer through
    // the socket.
    ConnectionProbe<> server(sv[1]);  // this thread is the connection thread
    server.options.rejectEmptyCD = 1;
    server.line = "noop";  // read during the wait, to be run after it
    server.lineReady = 1;
    WriterState& five = writerTable().at(5);
    // Writer 5 belongs to this connection while the answer is forwarded to it.
    five.ownerConnection = server.connectionNo;
    ASSERT_TRUE(five.forwardCommand("W5 setAcceptEmptyCD", server.connectionNo));
    // The worker asks on behalf of drive 5 and so finds the forwarded answer there, not on the
    // socket.
    std::thread worker([&] { EXPECT_NE(server.filterCancel(false, 5), Server::WaitAnswer::kCancel); });
    five.ownerConnection = 0;
    worker.join();
    EXPECT_EQ(server.options.rejectEmptyCD, 0) << "the worker took the answer";
    // The noop read earlier must still be pending and unchanged; had the worker used the shared
    // line for its answer, the command would be lost.
    EXPECT_EQ(server.lineReady, 1);
    EXPECT_EQ(server.line, "noop");

    // This connection does not own writer 0, so its DVD+R must not replace the CD-R in the options
    // when the medium is accepted.
    WriterState& zero = writerTable().at(0);
    zero.medium.mediumType = "DVD+R";  // another job's drive
    server.options.medium = "CD-R";
    server.lineReady = 0;
    // 16 is the length of the command with its newline. This time the answer comes through the
    // socket, as from a real client.
    ASSERT_TRUE(sys::writeAll(sv[0], "setAcceptMedium\n", 16));
    EXPECT_NE(server.filterCancel(true), Server::WaitAnswer::kCancel);
    EXPECT_EQ(server.options.medium.get().str(), "CD-R");
    EXPECT_EQ(server.lineReady, 0) << "an answer is not run again";
    // The writer table is process-wide, so the record is cleared for later tests.
    zero.medium = MediumInfo();
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(Protocol, SecretsAreRefusedInClearWhileTLSIsRequired) {
  Instance instance({"requireTLSForPasswords=on", "tlsPortNo=12412"});
  accounts().add("joe", Accounts::hashPassword("right").cString(), "");
  Connection c;
  c.greeting();
  EXPECT_EQ(c.final("setProtocol 4"), "OK ");
  const std::string refused = " is refused on an unencrypted connection: use TLS on port 12412";
  // Upper-case LOGIN is refused under the name "login", so the spelling the client used is no way
  // past the rule. setVolumeID and noop still work, as the refusal concerns particular commands
  // and not the connection.
  struct Case {
    const char* line;
    std::string reply;
  } cases[] = {
      {"login joe right", "ERR login" + refused},
      {"LOGIN joe right", "ERR login" + refused},
      {"newAccount alice alice@example.org", "ERR newAccount" + refused},
      {"changePassword newer", "ERR changePassword" + refused},
      {"setAcceptKey key1", "ERR setAcceptKey" + refused},
      {"setWriteProtection key1", "ERR setWriteProtection" + refused},
      {"setVolumeID DISC", "OK "},
      {"noop", "OK "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c.final(k.line), k.reply);
  }
  // Nothing of it was taken: no login, no account.
  EXPECT_EQ(c.final("saveProject p1"), "ERR Not logged in.");
  EXPECT_FALSE(accounts().find("alice").has_value());
}

TEST(Protocol, WithoutATLSPortTheRefusalSaysSo) {
  Instance instance({"requireTLSForPasswords=on"});
  Connection c;
  c.greeting();
  // Without tlsPortNo the text has no port to name and says so instead.
  EXPECT_EQ(c.final("login joe right"),
            "ERR login is refused on an unencrypted connection, and this server has no TLS port");
}

TEST(Protocol, SecretsGoOverTLSAndTheConnectionIsRecordedAsEncrypted) {
  Instance instance({"requireTLSForPasswords=on", "tlsPortNo=12412"});
  accounts().add("joe", Accounts::hashPassword("right").cString(), "");
  tlstest::Certificate certificate;
  {
    // Leaving this block joins the server thread, so the encrypted connection is finished before
    // the log is read.
    TlsConnection c(certificate.context());
    EXPECT_EQ(c.reply(), "OK connected");
    EXPECT_EQ(c.final("setProtocol 4"), "OK ");
    EXPECT_EQ(c.final("login joe right"), "OK LOGIN completed");
    EXPECT_EQ(c.final("setAcceptKey key1"), "OK ");
    EXPECT_EQ(c.final("changePassword newer"), "OK ");
    EXPECT_EQ(c.final("quit"), "OK ");
  }
  // The connects line of the encrypted connection ends with its protocol;
  // a plain one keeps its five fields.
  std::string encrypted = lastLineOf(instance.dir() / "log" / "connects");
  EXPECT_TRUE(encrypted.ends_with(" TLSv1.3")) << encrypted;
  EXPECT_NE(encrypted.find(" joe "), std::string::npos) << encrypted;
  {
    Connection plain;
    plain.greeting();
    EXPECT_EQ(plain.final("quit"), "OK ");
  }
  // Waits up to 50 x 20 ms = one second for a new last line. If none appears, the line of the
  // encrypted connection is read again and the count of five fields below decides.
  for (int i = 0; i < 50 && lastLineOf(instance.dir() / "log" / "connects") == encrypted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string clear = lastLineOf(instance.dir() / "log" / "connects");
  std::istringstream fields(clear);
  std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
  EXPECT_EQ(words.size(), 5u) << clear;
}

TEST(Protocol, JobNumbersOnlyForClientsThatAskForThem) {
  Instance instance;
  // The job registry is process-wide; starting empty keeps jobs of other tests out.
  jobs().reset();
  struct Case {
    // The hint appears from protocol 5 on, ahead of the final reply.
    const char* protocol;
    bool hint;
  } cases[] = {{"1", false}, {"4", false}, {"5", true}, {"6", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Connection conn;
    conn.greeting();
    EXPECT_EQ(conn.final(std::string("setProtocol ") + c.protocol), "OK ");
    // No writer at all: accepted, then refused by the queue.
    conn.send("blank fast\n");
    std::vector<std::string> lines = conn.reply();
    EXPECT_EQ(lines.back(), "ERR No 0x  writer available!");
    // The job is looked up by the latest number, so its record can be checked even where the
    // client was told none.
    long long id = jobs().lastId();
    if (c.hint) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "HINT job " + std::to_string(id));
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
    std::optional<JobRecord> job = jobs().find(id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->state, JobState::kFailed);
    // The record keeps the error text without the "ERR " of the reply.
    EXPECT_EQ(job->result, "No 0x  writer available!");
  }
  jobs().reset();
}

TEST(Protocol, JobCommandsOfOtherConnections) {
  Instance instance;
  jobs().reset();
  // A job of a logged-in bob on connection 999, put straight into the registry, so no second
  // client is needed.
  JobRecord other;
  other.connectionNo = 999;
  other.user = "bob";
  other.loggedIn = true;
  long long id = jobs().accept(other);
  Connection c;
  c.greeting();
  // "-1" is a number without a drive and gets another answer than "x", which is no number. The
  // 20-digit job number does not fit 64 bits and counts as malformed, whereas id + 1 is well
  // formed but unknown.
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"setWriter 0", "OK "},
      {"setWriter 1", "ERR no drive 1"},  // no drives at all here
      {"setWriter -1", "ERR no drive -1"},
      {"setWriter x", "ERR setWriter <drive>"},
      {"setWriter", "ERR setWriter <drive>"},
      {"cancelJob x", "ERR cancelJob <job>"},
      {"cancelJob 0", "ERR no job 0"},
      {"cancelJob 99999999999999999999", "ERR cancelJob <job>"},
      {"cancelJob " + std::to_string(id + 1), "ERR no job " + std::to_string(id + 1)},
      // An anonymous client that claims bob's name is not bob.
      {"user bob", "OK "},
      {"cancelJob " + std::to_string(id), "ERR job " + std::to_string(id) + " is not yours"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c.final(k.line), k.reply);
  }
  // The refused cancelJob must not have left a request behind for the other connection.
  EXPECT_FALSE(jobs().cancelRequested(999));
  jobs().finish(id, "OK");
  // Once the job is finished the answer changes from "is not yours" to "has ended", for the same
  // client.
  EXPECT_EQ(c.final("cancelJob " + std::to_string(id)), "ERR job " + std::to_string(id) + " has ended");
  jobs().reset();
}
