/*
 * Table-driven checks of parseCommandLine, which turns an argument list into an Invocation or
 * throws UsageError. The first test feeds it lists it must accept and lets each row look at the
 * fields it is about; the second feeds it lists it must refuse and compares the whole message.
 * Both loop over their rows inside one test, so each row sets a trace of its own and catches its
 * own exception, and the rows after a failing one still run. No server is involved.
 */
#include "Cli.h"

#include <functional>
#include <gtest/gtest.h>

using ardclient::Invocation;
using ardclient::parseCommandLine;
using ardclient::UsageError;

// A row states only what its arguments should change, so a field that a row leaves out is not
// verified there. Defaults are pinned by the two rows holding nothing but "sessions".
TEST(Cli, CommandLinesThatWork) {
  struct Case {
    // The arguments without a program name: the first element is already an option or the command.
    std::vector<std::string> args;
    std::function<void(const Invocation&)> check;
  };
  const Case cases[] = {
      {{"sessions"},
       [](const Invocation& i) {
         // With no options the client goes to the loopback address on port 12411, without a user,
         // with the ARDP entry on and a limit of 300 seconds.
         EXPECT_EQ(i.command, "sessions");
         EXPECT_EQ(i.host, "127.0.0.1");
         EXPECT_EQ(i.port, "12411");
         EXPECT_TRUE(i.user.empty());
         EXPECT_TRUE(i.ardp);
         EXPECT_EQ(i.timeoutSeconds, 300);
       }},
      {{"--host", "::1", "--port=4000", "--user", "joe", "--password-file", "/tmp/pw", "projects"},
       [](const Invocation& i) {
         // A value may be the next argument (--host ::1) or follow an equals sign (--port=4000),
         // and options may stand before the command.
         EXPECT_EQ(i.host, "::1");
         EXPECT_EQ(i.port, "4000");
         EXPECT_EQ(i.user, "joe");
         EXPECT_EQ(i.passwordFile, "/tmp/pw");
       }},
      {{"upload", "photos", "notes.txt", "--session", "trip", "--no-ardp"},
       [](const Invocation& i) {
         // Options may also follow the operands, which keep their order. --no-ardp clears a field
         // that is true by default.
         EXPECT_EQ(i.operands, (std::vector<std::string>{"photos", "notes.txt"}));
         EXPECT_EQ(i.session, "trip");
         EXPECT_FALSE(i.ardp);
         EXPECT_FALSE(i.audio);
       }},
      {{"burn", "d", "--copies", "3", "--speed", "0", "--medium", "DVD+RW", "--verify", "--multi", "--offline", "--key",
        "K1", "--accept-key=K0", "--audio", "--volume-id", "Trip 2024", "--no-joliet"},
       [](const Invocation& i) {
         // Speed 0 is a valid value, the low end of the range 0 to 1000, whereas copies start at
         // 1.
         EXPECT_EQ(i.copies, 3);
         EXPECT_EQ(i.speed, 0);
         EXPECT_EQ(i.medium, "DVD+RW");
         EXPECT_TRUE(i.verify && i.multi && i.offline && i.audio);
         // --offline and --reserve-offline fill separate fields; giving the first must not set the
         // second.
         EXPECT_FALSE(i.reserveOffline);
         EXPECT_EQ(i.key, "K1");
         EXPECT_EQ(i.acceptKey, "K0");
         EXPECT_EQ(i.volumeId, "Trip 2024");
         // --no-joliet switches off joliet alone; rockRidge keeps its default of true.
         EXPECT_FALSE(i.joliet);
         EXPECT_TRUE(i.rockRidge);
       }},
      {{"burn", "--session", "old", "--user", "u", "--password-file", "f"},
       [](const Invocation& i) {
         // burn may go without operands here because --session names what to burn. With neither
         // operands, --image nor --session it is a usage error.
         EXPECT_TRUE(i.operands.empty());
         EXPECT_EQ(i.session, "old");
       }},
      {{"burn", "--reserve-offline", "d"}, [](const Invocation& i) { EXPECT_TRUE(i.reserveOffline); }},
      {{"blank"}, [](const Invocation& i) { EXPECT_EQ(i.blankMode, "fast"); }},
      {{"blank", "all", "--medium", "CD-RW", "--accept-key", "K0"},
       [](const Invocation& i) {
         // The operand replaces "fast", the mode that a plain blank gets in the row before.
         EXPECT_EQ(i.blankMode, "all");
         EXPECT_EQ(i.medium, "CD-RW");
         EXPECT_EQ(i.acceptKey, "K0");
       }},
      {{"list"}, [](const Invocation& i) { EXPECT_TRUE(i.operands.empty()); }},
      {{"list", "music/2024"}, [](const Invocation& i) { EXPECT_EQ(i.operands[0], "music/2024"); }},
      {{"session-info", "0007"}, [](const Invocation& i) { EXPECT_EQ(i.operands[0], "0007"); }},
      {{"copy", "--copies", "2", "--verify"}, [](const Invocation& i) { EXPECT_EQ(i.copies, 2); }},
      {{"-v", "--timeout", "0", "drives"},
       [](const Invocation& i) {
         // Zero passes as a timeout and is kept as 0, not replaced by the default of 300.
         EXPECT_TRUE(i.verbose);
         EXPECT_EQ(i.timeoutSeconds, 0);
       }},
      {{"upload", "--", "--odd-name", "-"},
       [](const Invocation& i) {
         // After "--" everything is an operand, even what looks like an option, and the "--"
         // itself is dropped.
         EXPECT_EQ(i.operands, (std::vector<std::string>{"--odd-name", "-"}));
       }},
      {{"burn", "--image", "disc.iso", "--copies", "2"},
       [](const Invocation& i) {
         // --image alone satisfies burn's need for something to burn, so the operands stay empty.
         // Adding an operand to it is refused in the other test.
         EXPECT_EQ(i.image, "disc.iso");
         EXPECT_TRUE(i.operands.empty());
       }},
      {{"sessions", "-l"}, [](const Invocation& i) { EXPECT_TRUE(i.longListing); }},
      {{"blank", "-y", "all"}, [](const Invocation& i) { EXPECT_TRUE(i.yes); }},
      {{"--user", "joe", "passwd", "--new-password-file", "new.pw"},
       [](const Invocation& i) {
         // The new password's file has its own field and must not end up in passwordFile.
         EXPECT_EQ(i.newPasswordFile, "new.pw");
         EXPECT_TRUE(i.passwordFile.empty());  // asked for
       }},
      {{"--user", "joe", "rm", "trip"}, [](const Invocation& i) { EXPECT_EQ(i.operands[0], "trip"); }},
      {{"--help"}, [](const Invocation& i) { EXPECT_TRUE(i.help); }},
      {{"help"}, [](const Invocation& i) { EXPECT_TRUE(i.help); }},
      {{"sessions"},
       [](const Invocation& i) {
         EXPECT_FALSE(i.tls);
         EXPECT_FALSE(i.insecure);
         EXPECT_TRUE(i.caFile.empty());
       }},
      {{"--tls", "sessions"},
       [](const Invocation& i) {
         EXPECT_TRUE(i.tls);
         EXPECT_EQ(i.port, "12412");  // the TLS port unless told otherwise
       }},
      {{"--port", "4443", "--tls", "drives"}, [](const Invocation& i) { EXPECT_EQ(i.port, "4443"); }},
      {{"--ca", "/etc/ca.pem", "drives"},
       [](const Invocation& i) {
         // --ca turns TLS on without --tls, and the default port moves to 12412 with it.
         EXPECT_TRUE(i.tls);
         EXPECT_EQ(i.caFile, "/etc/ca.pem");
         EXPECT_EQ(i.port, "12412");
       }},
      {{"burn", "d", "--insecure"},
       [](const Invocation& i) {
         // --insecure implies TLS as well, also when it comes after the command and its operand.
         EXPECT_TRUE(i.tls);
         EXPECT_TRUE(i.insecure);
       }},
      {{"jobs", "--json"}, [](const Invocation& i) { EXPECT_TRUE(i.json); }},
      {{"status", "17"}, [](const Invocation& i) { EXPECT_EQ(i.job, 17); }},
      {{"wait", "000042"}, [](const Invocation& i) { EXPECT_EQ(i.job, 42); }},
      {{"--user", "joe", "cancel", "999999999999"}, [](const Invocation& i) { EXPECT_EQ(i.job, 999999999999); }},
      {{"drives", "--inspect", "--json"},
       [](const Invocation& i) {
         EXPECT_TRUE(i.inspect);
         EXPECT_TRUE(i.json);
       }},
      {{"sessions", "--json", "-l"}, [](const Invocation& i) { EXPECT_TRUE(i.json); }},
      {{"burn", "d", "--drive", "2"}, [](const Invocation& i) { EXPECT_EQ(i.drive, 2); }},
      {{"blank", "--drive=1"}, [](const Invocation& i) { EXPECT_EQ(i.drive, 1); }},
      {{"copy", "--drive", "20"}, [](const Invocation& i) { EXPECT_EQ(i.drive, 20); }},
  };
  // A failed expectation reports the same source line for many rows, so the joined arguments go
  // into the trace to tell which row it was.
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    try {
      c.check(parseCommandLine(c.args));
    } catch (const UsageError& e) {
      // A refusal is recorded as a failure of this row; uncaught, it would end the test and hide
      // the remaining rows.
      ADD_FAILURE() << e.what();
    }
  }
}

// The message is compared as a whole, so rewording one in the parser means changing its row here.
TEST(Cli, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Some rows fix the order of the checks: "rm" alone complains about the missing session id, and
  // only "rm trip" gets as far as the missing --user. Others fix how a dash is read: after
  // --speed, "-1" is taken as the value and fails the range, but "-3" after status is an unknown
  // option. For job numbers, thirteen digits are refused while the twelve nines in the first test
  // pass.
  const Case cases[] = {
      {{}, "no command given"},
      {{"fly"}, "unknown command \"fly\""},
      {{"sessions", "--bogus"}, "unknown option --bogus"},
      {{"sessions", "--port"}, "--port needs a value"},
      {{"--port", "0", "sessions"}, "--port needs a number from 1 to 65535, not \"0\""},
      {{"--port", "12x", "sessions"}, "--port needs a number from 1 to 65535, not \"12x\""},
      {{"--verify=yes", "burn", "d"}, "--verify takes no value"},
      {{"upload"}, "upload needs at least one folder or file"},
      {{"burn"}, "burn needs folders or files, --image FILE, or --session ID for a session already uploaded"},
      {{"session-info"}, "session-info needs one session id"},
      {{"session-info", "a", "b"}, "session-info needs one session id"},
      {{"sessions", "x"}, "sessions takes no operands"},
      {{"list", "a", "b"}, "list takes at most one operand"},
      {{"blank", "quick"}, "blank takes all, fast or session, not \"quick\""},
      {{"burn", "d", "--copies", "0"}, "--copies needs a number from 1 to 1000, not \"0\""},
      {{"burn", "d", "--speed", "-1"}, "--speed needs a number from 0 to 1000, not \"-1\""},
      {{"burn", "d", "--medium", "cd-r"}, "--medium takes CD-R, CD-RW, DVD-R, DVD-RW, DVD+R or DVD+RW, not \"cd-r\""},
      {{"sessions", "--copies", "2"}, "--copies does not go with sessions"},
      {{"upload", "d", "--verify"}, "--verify does not go with upload"},
      {{"blank", "--session", "s"}, "--session does not go with blank"},
      {{"blank", "--key", "K1"}, "--key does not go with blank"},
      {{"burn", "d", "--reserve-offline", "--multi"}, "--reserve-offline goes with neither --multi nor --offline"},
      {{"passwd"}, "passwd needs --user: it acts on an account"},
      {{"rm", "trip"}, "rm needs --user: it acts on an account"},
      {{"rm"}, "rm needs one session id"},
      {{"ls", "a", "b"}, "ls needs one session id"},
      {{"burn", "--image", "a.iso", "d"}, "--image goes alone: an image is burnt as it is, without other files"},
      {{"upload", "--image", "a.iso", "--audio"},
       "--image goes alone: an image is burnt as it is, without other files"},
      {{"blank", "--image", "a.iso"}, "--image does not go with blank"},
      {{"burn", "d", "--yes"}, "--yes does not go with burn"},
      {{"projects", "-l"}, "-l does not go with projects"},
      {{"sessions", "--new-password-file", "f"}, "--new-password-file does not go with sessions"},
      {{"--password-file", "pw", "sessions"}, "--password-file needs --user"},
      {{"--user", "", "sessions"}, "--user needs a value"},
      {{"burn", "d", "--key="}, "--key needs a value"},
      {{"--ca", "a.pem", "--insecure", "drives"}, "--insecure and --ca exclude each other"},
      {{"--ca=", "drives"}, "--ca needs a value"},
      {{"--tls=1", "drives"}, "--tls takes no value"},
      {{"status"}, "status needs one job number"},
      {{"wait", "1", "2"}, "wait needs one job number"},
      {{"status", "abc"}, "status needs a job number, not \"abc\""},
      {{"status", "0"}, "status needs a job number, not \"0\""},
      {{"status", "-3"}, "unknown option -3"},
      {{"wait", "9999999999999"}, "wait needs a job number, not \"9999999999999\""},
      {{"cancel", "5"}, "cancel needs --user: a job is cancelled by its own user or an administrator"},
      {{"burn", "d", "--drive", "0"}, "--drive needs a number from 1 to 20, not \"0\""},
      {{"upload", "d", "--drive", "1"}, "--drive does not go with upload"},
      {{"burn", "d", "--json"}, "--json does not go with burn"},
      {{"jobs", "--inspect"}, "--inspect does not go with jobs"},
  };
  for (const Case& c : cases) {
    // The expected message differs from row to row nearly throughout, so it serves as the trace
    // too.
    SCOPED_TRACE(c.message);
    try {
      parseCommandLine(c.args);
      // Reached only when nothing was thrown. ADD_FAILURE is not fatal, so the loop goes on.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
