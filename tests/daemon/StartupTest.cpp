/*
 * Checks option parsing and the daemon's texts by direct calls, and runs the built executable for
 * options that make it end at once. The direct tests go through parse(), which builds an argument
 * list as main would get it; the child process tests skip themselves when daemonExecutable() finds
 * nothing. Version and usage text are written out here in full, so a change to either has to be
 * repeated in these expectations.
 */
#include "daemon/Startup.h"

#include <gtest/gtest.h>
#include <vector>

#include "ChildRun.h"

namespace {

// The pointers in argv lead into the strings of args, so args must be complete before they are
// collected. The closing null pointer follows the convention for main and is not counted in the
// size passed on.
std::optional<Startup::Options> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ARDserver");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return Startup::parse(static_cast<int>(args.size()), argv.data());
}

TEST(Startup, OptionsAreTakenInOrder) {
  // The rows are filled by position and omitted flags stay false, so a new flag belongs at the
  // end. In the row for "--probe" the sixth value is probe. For rows with valid false, the values
  // after it are not looked at.
  struct Case {
    std::vector<std::string> args;
    bool valid;
    std::string configFile;
    bool foreground;
    bool toStdout;
    bool probe = false;
    bool checkConfig = false;
    bool fingerprint = false;
    bool version = false;
    bool help = false;
  } cases[] = {
      {{}, true, "", false, false},
      {{"--check-config"}, true, "", false, false, false, true},
      {{"--config=c", "--check-config"}, true, "c", false, false, false, true},
      {{"--check-config=1"}, false, "", false, false},
      {{"--fg"}, true, "", true, false},
      {{"--stdout"}, true, "", false, true},
      {{"--config=/etc/x/config", "--fg", "--stdout"}, true, "/etc/x/config", true, true},
      {{"--config=a", "--config=b"}, true, "b", false, false},  // the last one counts
      {{"--config="}, true, "", false, false},                  // same as none
      {{"--config=with=equals"}, true, "with=equals", false, false},
      {{"--config"}, false, "", false, false},
      {{"--fg=1"}, false, "", false, false},
      {{"--stdout2"}, false, "", false, false},
      {{"-f"}, false, "", false, false},
      {{"--fg", "--config=a", "bogus"}, false, "", false, false},  // valid ones before do not help
      {{""}, false, "", false, false},
      {{"--probe", "--config=c"}, true, "c", false, false, true},
      {{"--probe=1"}, false, "", false, false},
      {{"--fingerprint", "--config=c"}, true, "c", false, false, false, false, true},
      {{"--fingerprint=x"}, false, "", false, false},
      {{"--version"}, true, "", false, false, false, false, false, true},
      {{"--help"}, true, "", false, false, false, false, false, false, true},
      {{"--version=1"}, false, "", false, false},
      {{"-h"}, false, "", false, false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    auto options = parse(c.args);
    // This must stop the test on a mismatch, because the lines below read through options.
    ASSERT_EQ(options.has_value(), c.valid);
    if (!options) continue;
    EXPECT_EQ(options->configFile, c.configFile);
    EXPECT_EQ(options->foreground, c.foreground);
    EXPECT_EQ(options->toStdout, c.toStdout);
    EXPECT_EQ(options->probe, c.probe);
    EXPECT_EQ(options->checkConfig, c.checkConfig);
    EXPECT_EQ(options->fingerprint, c.fingerprint);
    EXPECT_EQ(options->version, c.version);
    EXPECT_EQ(options->help, c.help);
  }
}

TEST(Startup, UsageTextNamesTheProgramAsStarted) {
  EXPECT_EQ(Startup::usage("/usr/sbin/ARDserver"),
            "ARDserver Pro 2.6.5b\n"
            "Usage: /usr/sbin/ARDserver [options]\n"
            "\t--config=FILE\tthe configuration file to use\n"
            "\t--fg\t\tdo not go to the background\n"
            "\t--stdout\twrite the log to stdout\n"
            "\t--probe\t\tshow what the server makes of the drives, and end\n"
            "\t--check-config\tcheck the configuration and end (status 0: fine)\n"
            "\t--fingerprint\tprint the TLS certificate's SHA-256 fingerprint\n"
            "\t--version\tprint the version and end\n"
            "\t--help\t\tprint this text and end\n"
            "\n");
}

TEST(Startup, UnknownOptionsAreAUsageErrorAndStartNothing) {
  std::string program = daemonExecutable();
  if (program.empty()) GTEST_SKIP() << "the ARDserver executable was not found";
  struct Case {
    const char* option;
    int status;
    bool usageOnStdout;  // else on standard error
  } cases[] = {
      {"--config", Startup::kUsageStatus, false},
      {"--fg=1", Startup::kUsageStatus, false},
      {"bogus", Startup::kUsageStatus, false},
      {"--help", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // Which stream it went to: the other one is thrown away.
    std::string command = program + " --fg " + c.option + (c.usageOnStdout ? " 2>/dev/null" : " >/dev/null");
    // The shell is there for the redirection. One stream is discarded, so the output holds only
    // the expected one and would be empty if the text had gone to the other. Should the daemon
    // accept an option and keep running, "--fg" keeps it in the foreground, where runChild's time
    // limit ends it.
    ChildResult r = runChild("/bin/sh", {"sh", "-c", command}, {}, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, Startup::usage(program.c_str()));
  }
}

TEST(Startup, VersionIsPrintedAlone) {
  std::string program = daemonExecutable();
  if (program.empty()) GTEST_SKIP() << "the ARDserver executable was not found";
  // "--fg" follows on purpose: asking for the version must win over an option for running.
  ChildResult r = runChild(program, {program, "--version", "--fg"}, {}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ARDserver Pro 2.6.5b\n");
}

// --check-config prints the hint of a configuration error for a terminal.
TEST(Startup, HintsBecomePlainLines) {
  // A hint that is just a page's path becomes a sentence pointing there. Otherwise tags are
  // dropped, links keep their text and entities are decoded. Line breaks around tags do not pile
  // up: "Try\n<ul>\n<li>run" has two and keeps one, while <br> makes one. A tag that is never
  // closed is cut off together with the blank before it.
  struct Case {
    std::string hint;
    std::string text;
  } cases[] = {
      {"", ""},
      {"/config/tools.html", "see /config/tools.html on the server's web pages"},
      {"Try\n<ul>\n<li>run<br>[chown joe /var/log/ARDserver -R]</li></ul>",
       "Try\nrun\n[chown joe /var/log/ARDserver -R]"},
      {"Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">logDir</a></li>\n</ul>",
       "Try one of\nchange logDir"},
      {"a &lt;b&gt; &amp; c", "a <b> & c"},
      {"<table><tr><td><pre>$ chown joe /dev/sr0\n$ chmod u+rw /dev/sr0</pre></td></tr></table>",
       "$ chown joe /dev/sr0\n$ chmod u+rw /dev/sr0"},
      {"cut <b", "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(Startup::hintText(c.hint), c.text);
  }
}

TEST(Startup, StartLineShowsLocalDateAndMinute) {
  tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and appears as 03.
  when.tm_year = 2004 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 59;
  // A negative value lets mktime find out whether summer time applies, so the expected hour holds
  // in the local zone.
  when.tm_isdst = -1;
  // The 59 seconds are dropped, not rounded up to 09:06.
  EXPECT_EQ(Startup::startLine(mktime(&when)), "*** ARDserver Pro 2.6.5b, 2004-03-07 09:05");
}

}  // namespace
