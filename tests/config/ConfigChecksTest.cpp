/*
 * Runs the checks a configuration reload makes on its tools, directories and devices, with small
 * shell scripts standing in for the real programs. A typical test loads settings into a prepared
 * installation, changes one script, file or mode, and then calls reload or a single check. A
 * failed reload returns false and leaves an error of level 100 in the Config, while a single check
 * throws and thrown turns that into text. Versions found on the way are stored in the Config and
 * compared too. Files are given to other users, so the tests need root rights.
 */
#include "config/ConfigChecks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "recording/Discovery.h"

namespace {

using configtest::readFile;
using configtest::writeFile;
using configtest::writeScript;

// Both strings stay empty when nothing was thrown, so comparing message with "" tests for success.
struct Thrown {
  std::string message;
  std::string hint;
};

Thrown thrown(auto&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return {e.message.str(), e.detail.str()};
  }
  return {};
}

// A script that prints lines (to standard error, as most of these tools
// do) and exits with status.
std::string printing(const std::vector<std::string>& lines, int status = 0) {
  // Each line is put between single quotes in the shell text, so it must not contain one itself.
  // An empty list gives a script that prints nothing and just exits, which the tests below use for
  // a tool that cannot be run.
  std::string body;
  for (const std::string& l : lines) body += "printf '%s\\n' '" + l + "' >&2\n";
  return body + "exit " + std::to_string(status);
}

// The first line ends in a space, which the recorded version must not have.
const std::vector<std::string> kWodimVersion = {
    "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ", "Wodim 1.1.11"};
// The version recorded from this text is "mkisofs 2.01" from the first line, although the last
// line names genisoimage.
const std::vector<std::string> kMkisofsVersion = {
    "mkisofs 2.01 is not what you see here. This line is only a fake for too clever",
    "GUIs and other frontend applications. In fact, this program is:", "genisoimage 1.1.11 (Linux)"};

// A cdrecord that knows its version and options and finds one drive.
std::string cdrecordScript(const std::vector<std::string>& version) {
  // The script answers by its whole argument list. The -version branch leaves through the exit
  // that printing appends; the others run on to the last line, so an option it doesn't know
  // succeeds silently. The -inq pattern starts with a star because other arguments may come before
  // it.
  return "case \"$*\" in\n"
         "-version) " +
         printing(version) +
         " ;;\n"
         "-help) echo '\tgracetime=#\tset the grace time before starting to write to #.' >&2 ;;\n"
         "-scanbus) echo 'scsibus0:'; printf \"\\t0,0,0\\t  0) 'ARDSIM  ' 'DVD-RW SIM      ' '1.0 ' Removable "
         "CD-ROM\\n\" ;;\n"
         "*-inq) echo \"Vendor_info    : 'ARDSIM  '\"; echo \"Identifikation : 'DVD-RW SIM      '\" ;;\n"
         "esac\nexit 0";
}
// Built from kWodimVersion, so it must stay below it: globals of one source file are initialised
// in the order they are written.
const std::string kCdrecord = cdrecordScript(kWodimVersion);

int rebuilds = 0;
void countRebuild() { ++rebuilds; }

class ConfigChecksTest : public configtest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    // The discovery function is set on the class and not on one Config, so it would outlast this
    // test if TearDown did not reset it.
    Config::setWriterDiscovery(discoverWriters);
    installStandIns();
  }
  void TearDown() override {
    Config::setWriterDiscovery(nullptr);
    Installation::TearDown();
  }

  // Stand-ins that print what Debian's tools print.
  void installStandIns() {
    // Tests also call installStandIns midway to put back scripts that a case has deleted or
    // rewritten, so a tool that a case may break belongs in here.
    writeScript(path("tools/cdrecord"), kCdrecord);
    writeFile(path("dev/sr0"), "");
    // It prints its version and still exits with 1, and reload must pass all the same. The media
    // info script below does likewise with 150.
    writeScript(path("tools/cdrdao"), printing({"Cdrdao version 1.2.4 - (C) Andreas Mueller", ""}, 1));
    writeScript(path("tools/mkisofs"), printing(kMkisofsVersion));
    writeScript(path("bin/growisofs"),
                "echo '* growisofs by <appro@fy.chalmers.se>, version 7.1,'\n"
                "echo '  front-ending to genisoimage: genisoimage 1.1.11 (Linux)'");
    writeScript(path("bin/dvd+rw-format"), printing({"* BD/DVD+-RW/-RAM format utility by <x>, version 7.1."}));
    writeScript(path("bin/dvd+rw-mediainfo"), printing({"usage: dvd+rw-mediainfo /dev/dvd"}, 150));
    // Appends its arguments to a log, from which the tests read how the root gate was called.
    writeScript(path("bin/ARDrootGate"), "echo \"$@\" >> '" + path("gate.log") + "'");
    writeScript(path("bin/setScheduler"), "exit 0");
    writeScript(path("bin/ARDverify"), "exit 0");
    writeScript(path("bin/mpg123"),
                "echo 'High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3'\n"
                "printf '\\tversion 1.31.2; written and copyright by Michael Hipp and others\\n'");
    // The carriage returns before the name have to be skipped to find the version.
    writeScript(path("bin/ogg123"), "printf '\\r\\rogg123 from vorbis-tools 1.4.2\\n' >&2");
    writeScript(path("bin/sox"),
                "echo 'sox:      SoX v14.4.2'\necho\necho 'Usage summary: [gopts] [[fopts] infile]...'");
  }

  // The stand-ins' settings; a line of extra for the same key replaces one.
  Config& loadStandIns(const std::string& extra = "", const std::string& rootFile = "") {
    std::string text = extra;
    for (const std::string& line :
         std::vector<std::string>{"tryPatchedCdrecord=on", "mpg123Path=" + path("bin/mpg123"),
                                  "ogg123Path=" + path("bin/ogg123"), "soxPath=" + path("bin/sox")}) {
      // The key keeps its "=" and both texts get a newline in front, so it matches only a whole
      // key at the start of a line. With "tryPatchedCdrecord=off" in extra, the "on" line is left
      // out; the three paths are still added.
      std::string key = line.substr(0, line.find('=') + 1);
      if (("\n" + extra).find("\n" + key) == std::string::npos) text += line + "\n";
    }
    return load(text, rootFile);
  }
};

TEST_F(ConfigChecksTest, ReloadRecordsTheToolVersions) {
  Config& c = loadStandIns("logLevel=2\n");
  // Added to the file after loading, so the value 16 can only come from the reload.
  writeFile(configFile(), readFile(configFile()) + "defaultSpeed=16\n");
  // An error from before must be gone after a reload that succeeds.
  c.setError(100, "old error", "");
  rebuilds = 0;
  c.setRebuildHook(countRebuild);
  c.reloadOrDefer();
  EXPECT_EQ(c.errorLevel(), 0) << c.error().text << " / " << c.error().hint;
  // One reload has to call the hook exactly once, which is why the counter is set to zero just
  // before.
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(c.version(Config::kCdrecordVersion),
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
  EXPECT_EQ(c.version(Config::kMkisofsVersion), "mkisofs 2.01");
  EXPECT_EQ(c.version(Config::kDvdToolsVersion), "7.1");
  EXPECT_EQ(c.version(Config::kMpg123Version), "1.31.2");
  EXPECT_EQ(c.version(Config::kOgg123Version), "from vorbis-tools 1.4.2");
  EXPECT_EQ(c.version(Config::kSoxVersion), "14.4.2");
  EXPECT_FALSE(c.effectiveUTF8());
  // The grace-time option is known: two seconds are in force.
  EXPECT_EQ(c.getActiveInt(key::gracetime), 2);
  EXPECT_EQ(c.getActiveInt(key::defaultSpeed), 16);
  c.withItem(key::defaultSpeed, [](const ConfigItem& item) { EXPECT_EQ(item.editorValue->toString(), "16"); });
  // The drive was found, and its device prepared through the root gate.
  ASSERT_EQ(c.writerCount(), 1);
  // The inquiry's vendor and identification are joined with one space, and the padding inside the
  // quotes is dropped.
  EXPECT_EQ(c.writer(0).displayName, "ARDSIM DVD-RW SIM");
  std::string gate = readFile(path("gate.log"));
  EXPECT_NE(gate.find("-prepareDevice dev="), std::string::npos) << gate;
  EXPECT_NE(gate.find(" uid=0\n"), std::string::npos) << gate;
}

TEST_F(ConfigChecksTest, ReloadStopsAtTheFirstFailedCheck) {
  // Each case breaks one thing, and message and hint must name just that. In the resmgr case the
  // word stands in a shell comment, where it is in the program's bytes but never in its output, so
  // only reading the file can find it.
  struct Case {
    const char* name;
    std::string extra;  // more lines of the main file
    std::function<void()> prepare;
    std::string message;
    std::string hint;
  } cases[] = {
      {"service account", "", [] {}, "Cannot set user \"burner\" and group \"root\"",
       "Restart ARDserver as root by [/etc/init.d/ARDserver restart]"},
      {"log directory", "logDir=" + path("nolog") + "\n", [] {}, "logDir " + path("nolog") + " does not exist", ""},
      {"spool directory", "", [&] { removeTree(path("spool")); }, "spoolDir " + path("spool") + " does not exist", ""},
      {"internal cdrdao", "", [&] { ::unlink(path("tools/cdrdao").c_str()); },
       "Cannot read the required tool " + path("tools/cdrdao"), "/config/error/cdrdao.html"},
      {"internal cdrecord", "", [&] { ::unlink(path("tools/cdrecord").c_str()); },
       "Cannot read the required tool " + path("tools/cdrecord"), "/config/error/cdrecord.html"},
      {"growisofs", "", [&] { ::unlink(path("bin/growisofs").c_str()); },
       "The tool growisofs (" + path("bin/growisofs") + ") does not exist", "/config/tools.html"},
      {"old growisofs", "", [&] { writeScript(path("bin/growisofs"), "echo '* growisofs by <a>, version 5.9,'"); },
       "growisofs 5.9 is to old", "/config/error/dvd+rw-tools.html"},
      {"mpg123", "mpg123Path=" + path("bin/none") + "\n", [] {},
       "The tool mpg123 (" + path("bin/none") + ") does not exist", "/config/tools.html"},
      {"verifier", "", [&] { ::unlink(path("bin/ARDverify").c_str()); },
       "The tool verify (" + path("bin/ARDverify") + ") does not exist", "/config/tools.html"},
      {"mkisofs result", "", [&] { writeScript(path("tools/mkisofs"), printing(kMkisofsVersion, 2)); },
       "Error running mkisofs -version", ""},
      {"patched cdrecord", "tryPatchedCdrecord=off\n", [] {}, "no original cdrecord",
       "/config/error/noOriginalCdrecord.html"},
      {"resmgr", "", [&] { writeScript(path("tools/cdrecord"), "# built with resmgr\n" + printing(kWodimVersion)); },
       "cdrecord with resmgr patch", "/config/error/resmgrPatch.html"},
      {"ogg123 1.0rc", "", [&] { writeScript(path("bin/ogg123"), "echo 'ogg123 from vorbis-tools 1.0rc3'"); },
       "ogg123 from vorbis-tools 1.0rc3 does not work with ardentis. Get 1.0!", "/config/error/ogg123.html"},
      {"silent sox", "", [&] { writeScript(path("bin/sox"), "exit 0"); }, "Cannot run sox (" + path("bin/sox") + ")",
       "/config/error/sox.html"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Undoes what earlier cases deleted or rewrote. The spool directory and the root file are
    // reset below for the same reason; without this a case could stop at the previous one's
    // failure.
    installStandIns();
    ::mkdir(path("spool").c_str(), 0755);
    ::unlink((configFile() + "-root").c_str());
    // The service account case alone gets a root file, naming a user other than root. The port
    // line is added for every case and checked at the end of the loop.
    Config& c = loadStandIns(k.extra + "portNo=2000\n",
                             std::string(k.name) == "service account" ? "user=burner\n" : "");
    // Runs after loading, so the breakage is first met by reload.
    k.prepare();
    EXPECT_FALSE(c.reload());
    EXPECT_EQ(c.error().level, 100);
    EXPECT_EQ(c.error().text, k.message);
    EXPECT_EQ(c.error().hint, k.hint);
    // The file values are in force all the same.
    EXPECT_EQ(c.getActiveInt(key::portNo), 2000);
  }
}

// These cases delete or spoil tools as the test above does, but with the feature turned off, and
// reload must then pass. A new check on a tool therefore has to ask for its feature's switch
// first.
TEST_F(ConfigChecksTest, SwitchedOffFeaturesNeedNoTools) {
  struct Case {
    const char* name;
    const char* extra;
    std::function<void()> prepare;
  } cases[] = {
      {"no DVD", "DVDSupport=off\n", [&] { ::unlink(path("bin/growisofs").c_str()); }},
      {"no cdrdao", "cdrdao=off\n", [&] { ::unlink(path("tools/cdrdao").c_str()); }},
      {"no audio", "audioCDSupport=off\n",
       [&] {
         ::unlink(path("bin/mpg123").c_str());
         ::unlink(path("bin/sox").c_str());
       }},
      {"no Ogg", "oggDecoding=off\n",
       [&] { writeScript(path("bin/ogg123"), "echo 'ogg123 from vorbis-tools 1.0rc3'"); }},
      {"no verify", "verify=off\n", [&] { ::unlink(path("bin/ARDverify").c_str()); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config& c = loadStandIns(k.extra);
    k.prepare();
    EXPECT_TRUE(c.reload()) << c.error().text;
    EXPECT_EQ(c.errorLevel(), 0);
    // Restores the tools for the next case, which counts on everything but its own being in place.
    installStandIns();
  }
}

TEST_F(ConfigChecksTest, SimulationNeedsNoInternalCopies) {
  for (const char* dummy :
       {"cdrecord-dummy", "cdrdao-dummy", "growisofs-dummy", "dvd+rw-format-dummy", "ARDverify-dummy"})
    writeScript(path(std::string("bin/") + dummy), "exit 0");
  // The loop gave every dummy an empty script; cdrecord and growisofs need real answers, because
  // their version output is examined even in simulation.
  writeScript(path("bin/cdrecord-dummy"), cdrecordScript({"Cdrecord-Clone 2.01 (x86_64-pc-linux-gnu)"}));
  writeScript(path("bin/growisofs-dummy"), "echo '* growisofs by <ardsim>, version 7.1,'");
  Config& c = loadStandIns("simulation=on\n");
  ::unlink(path("tools/cdrecord").c_str());
  ::unlink(path("tools/cdrdao").c_str());
  // This writer names a device the test never creates, and reload must succeed in spite of it.
  Writer ghost;
  ghost.rawDevice = "/dev/sr7";
  c.setWriters({ghost});
  EXPECT_TRUE(c.reload()) << c.error().text;
  // The recorded version ends before the platform in brackets.
  EXPECT_EQ(c.version(Config::kCdrecordVersion), "Cdrecord-Clone 2.01");
}

// A true result means that the checks passed, not that no message is left: the warning of level 50
// survives. Level 100 is cleared, and so is the pending notice of level 95, which the reload has
// just settled.
TEST_F(ConfigChecksTest, ReloadClearsOnlyErrorsAndPendingWarnings) {
  struct Case {
    int level;
    const char* text;
    int after;
  } cases[] = {{100, "broken", 0}, {95, "Reload config pending", 0}, {50, "a warning", 50}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Config& c = loadStandIns();
    c.setError(k.level, k.text, "");
    EXPECT_TRUE(c.reload());
    EXPECT_EQ(c.errorLevel(), k.after);
  }
}

TEST_F(ConfigChecksTest, CdrecordMustBeTheOriginal) {
  // Letter case decides: "2.01-DVD" is accepted and "2.01-dvd" refused unless patched versions are
  // allowed. The version is stored even when the program is then refused or exits with 3, so the
  // user can see what was found. A first line without a version leaves the plain name "cdrecord"
  // in the slot.
  struct Case {
    std::vector<std::string> lines;
    int status;
    bool tryPatched;
    std::string version;
    std::string error;
  } cases[] = {
      {{"Cdrecord-Clone 2.01 (x86_64-pc-linux-gnu) Copyright (C) 1995-2004"}, 0, false, "Cdrecord-Clone 2.01", ""},
      {{"Cdrecord 2.01-DVD (i686)"}, 0, false, "Cdrecord 2.01-DVD", ""},
      {{"Cdrecord-ProDVD-Clone 2.01"}, 0, false, "Cdrecord-ProDVD-Clone 2.01", "no original cdrecord"},
      {{"Cdrecord 2.01-dvd"}, 0, false, "Cdrecord 2.01-dvd", "no original cdrecord"},
      {kWodimVersion, 0, true, "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd", ""},
      {{"Cdrecord-Clone 2.01"}, 3, false, "Cdrecord-Clone 2.01", "Error running \"cdrecord -version\""},
      {{"Cdrecord"}, 0, false, "cdrecord", "Cannot get version of cdrecord"},
      {{}, 0, false, "cdrecord", "Cannot run cdrecord"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines.empty() ? "(nothing)" : k.lines[0]);
    Config& c = load(k.tryPatched ? "tryPatchedCdrecord=on\n" : "");
    writeScript(path("tools/cdrecord"), printing(k.lines, k.status));
    EXPECT_EQ(thrown([&] { ConfigChecks::cdrecord(c); }).message, k.error);
    EXPECT_EQ(c.version(Config::kCdrecordVersion), k.version);
  }
  Config& c = load("");
  ::unlink(path("tools/cdrecord").c_str());
  // A missing program gives the same message as one that prints nothing.
  EXPECT_EQ(thrown([&] { ConfigChecks::cdrecord(c); }).message, "Cannot run cdrecord");
  // This check opens the program's file instead of running it, so its failure speaks of reading
  // and gives the path.
  Thrown unreadable = thrown([&] { ConfigChecks::checkForResMgrPatch(c, "cdrecord"); });
  EXPECT_EQ(unreadable.message, "Cannot read cdrecord (" + path("tools/cdrecord") + ")");
  EXPECT_EQ(unreadable.hint, "/config/error/cdrecord.html");
}

TEST_F(ConfigChecksTest, GraceTimeProbeKeepsTheValueWithoutTheOption) {
  Config& c = load("gracetime=5\n");
  writeScript(path("tools/cdrecord"), printing({"\tblank=type\tblank a CD-RW"}));
  ConfigChecks::graceTimeProbe(c);
  // The help text has no gracetime option, so the 5 from the file stays. Once the script lists the
  // option, the next probe puts 2 in its place, even over a value the user had set.
  c.withItem(key::gracetime, [](const ConfigItem& item) { EXPECT_EQ(item.fileValue->toString(), "5"); });
  ConfigChecks::graceTimeProbe(c);
  writeScript(path("tools/cdrecord"), printing({"\tgracetime=#\tset the grace time"}));
  ConfigChecks::graceTimeProbe(c);
  c.withItem(key::gracetime, [](const ConfigItem& item) { EXPECT_EQ(item.fileValue->toString(), "2"); });
}

TEST_F(ConfigChecksTest, GrowisofsNeedsVersionFiveTen) {
  // The limit of 5.10 is compared part by part: 5.21 passes because 21 is at least 10, and 5.9
  // fails because 9 is less, though as a decimal fraction it would be the larger. A refused
  // version is stored with its comma, "5.9,", while an accepted one loses it. "7" has no minor
  // part and counts as unexpected output.
  struct Case {
    std::vector<std::string> lines;
    std::string version;
    std::string error;
  } cases[] = {
      {{"* growisofs by <appro@fy.chalmers.se>, version 5.21,"}, "5.21", ""},
      {{"growisofs 6.0"}, "6.0", ""},
      {{"* growisofs by <a>, version 7.1,", "  front-ending to genisoimage"}, "7.1", ""},
      {{"* growisofs by <a>, version 5.9,"}, "5.9,", "growisofs 5.9 is to old"},
      {{"growisofs 4.12"}, "4.12", "growisofs 4.12 is to old"},
      {{"growisofs 7"}, "7", "Unexpected output of \"growisofs -version\""},
      {{"usage: something else"}, "", "Unexpected output of \"growisofs -version\""},
      {{}, "", "Cannot run growisofs (" + path("bin/growisofs") + ")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines.empty() ? "(nothing)" : k.lines[0]);
    Config& c = load("");
    writeScript(path("bin/growisofs"), printing(k.lines));
    Thrown t = thrown([&] { ConfigChecks::growisofsVersion(c); });
    EXPECT_EQ(t.message, k.error);
    // All failures of this check share one hint page; on success there is no hint to compare.
    if (!k.error.empty()) {
      EXPECT_EQ(t.hint, "/config/error/dvd+rw-tools.html");
    }
    EXPECT_EQ(c.version(Config::kDvdToolsVersion), k.version);
  }
}

TEST_F(ConfigChecksTest, MkisofsVersionAndUtf8) {
  // A warning about .mkisofsrc is passed over, and alone it counts as no output at all. "UTF-8" in
  // the version line switches effectiveUTF8 on. With exit status 1 the slot holds just "mkisofs"
  // although the text had a version, so here, unlike with cdrecord, the status is judged before
  // the version is stored.
  struct Case {
    std::vector<std::string> lines;
    int status;
    std::string version;
    bool utf8;
    std::string error;
  } cases[] = {
      {kMkisofsVersion, 0, "mkisofs 2.01", false, ""},
      {{"mkisofs: Warning: /root/.mkisofsrc:3: unknown parameter", "mkisofs 2.01a34 (UTF-8)"},
       0,
       "mkisofs 2.01a34",
       true,
       ""},
      {{"genisoimage 1.1.11 (Linux)"}, 0, "genisoimage 1.1.11", false, ""},
      {{"mkisofs"}, 0, "mkisofs", false, "Cannot get the version of mkisofs"},
      {{"warning in .mkisofsrc"}, 0, "mkisofs", false, "Cannot run mkisofs"},
      {kMkisofsVersion, 1, "mkisofs", false, "Error running mkisofs -version"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines[0]);
    Config& c = load("");
    writeScript(path("tools/mkisofs"), printing(k.lines, k.status));
    EXPECT_EQ(thrown([&] { ConfigChecks::testMkisofs(c); }).message, k.error);
    EXPECT_EQ(c.version(Config::kMkisofsVersion), k.version);
    EXPECT_EQ(c.effectiveUTF8(), k.utf8);
  }
}

TEST_F(ConfigChecksTest, AudioToolVersions) {
  // Silence is the only error here: mpg123 output without a version leaves the slot empty and
  // throws nothing. Of two mpg123 lines, 0.59r and 0.60, the slot gets 0.60. For ogg123 the text
  // ends before a colon, and sox may write its number after "v" or after "Version".
  struct Case {
    const char* tool;
    std::vector<std::string> lines;
    Config::Tool slot;
    std::string version;
    std::string error;
  } cases[] = {
      {"mpg123",
       {"High Performance MPEG 1.0/2.0/2.5 Audio Player", "\tversion 1.31.2; written and copyright"},
       Config::kMpg123Version,
       "1.31.2",
       ""},
      {"mpg123", {"Version 0.59r (1999/Jun/15)", "Version 0.60"}, Config::kMpg123Version, "0.60", ""},
      {"mpg123", {"usage only"}, Config::kMpg123Version, "", ""},
      {"mpg123", {}, Config::kMpg123Version, "", "Cannot run mpg123 (" + path("bin/mpg123") + ")"},
      {"ogg123", {"", "", "ogg123 from vorbis-tools 1.4.2"}, Config::kOgg123Version, "from vorbis-tools 1.4.2", ""},
      {"ogg123", {"ogg123 from vorbis-tools 1.0: built"}, Config::kOgg123Version, "from vorbis-tools 1.0", ""},
      {"ogg123", {}, Config::kOgg123Version, "", "Cannot run ogg123 (" + path("bin/ogg123") + ")"},
      {"sox", {"sox:      SoX v14.4.2", "", "Usage summary: [gopts]"}, Config::kSoxVersion, "14.4.2", ""},
      {"sox", {"sox: Version 12.17.4"}, Config::kSoxVersion, "12.17.4", ""},
      {"sox", {}, Config::kSoxVersion, "", "Cannot run sox (" + path("bin/sox") + ")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.tool) + " " + (k.lines.empty() ? "" : k.lines.back()));
    Config& c = loadStandIns();
    // Replaces the tool after loading, so the direct call below sees just these lines.
    writeScript(path(std::string("bin/") + k.tool), printing(k.lines));
    Thrown t = thrown([&] {
      // The slot picks the check, so a row's tool name and slot have to belong together.
      if (k.slot == Config::kMpg123Version) ConfigChecks::mpg123Version(c);
      if (k.slot == Config::kOgg123Version) ConfigChecks::ogg123Version(c);
      if (k.slot == Config::kSoxVersion) ConfigChecks::soxVersion(c);
    });
    EXPECT_EQ(t.message, k.error);
    if (!k.error.empty()) {
      EXPECT_EQ(t.hint, std::string("/config/error/") + k.tool + ".html");
    }
    EXPECT_EQ(c.version(k.slot), k.version);
  }
}

TEST_F(ConfigChecksTest, RootTestWantsASetuidRootProgram) {
  Config& root = load("");
  // With root as the service user no setuid bit is needed: the script passes as it was written.
  EXPECT_NO_THROW(ConfigChecks::rootTest(root, String(path("bin/setScheduler"))));  // service user is root

  Config& c = load("", "user=burner\ngroup=cdrom\n");
  ASSERT_EQ(c.userId(), 1500u);
  // The program must belong to root, carry the setuid bit and be executable for the service user.
  // Mode 04750 passes with group 24, where the group bits let burner run it, and fails with group
  // 0, because others have no rights. Mode 0755 lacks the setuid bit, and the last case has it but
  // the wrong owner.
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool passes;
  } cases[] = {
      {"setuid, group may run", 0, 24, 04750, true},    {"setuid, others may run", 0, 0, 04755, true},
      {"setuid, other group only", 0, 0, 04750, false}, {"no setuid bit", 0, 24, 0755, false},
      {"not owned by root", 1500, 24, 04755, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string tool = path("bin/helper");
    writeScript(tool, "exit 0");
    // The owner has to be set before the mode, since Linux clears the setuid bit of an executable
    // when its owner changes.
    ASSERT_EQ(::chown(tool.c_str(), k.owner, k.group), 0);
    ASSERT_EQ(::chmod(tool.c_str(), k.mode), 0);
    Thrown t = thrown([&] { ConfigChecks::rootTest(c, String(tool)); });
    if (k.passes) {
      EXPECT_EQ(t.message, "");
    } else {
      EXPECT_EQ(t.message, "Cannot run " + tool + " as root");
      EXPECT_EQ(t.hint, "Try\n<ul>\n<li>run<br>[chown root.cdrom " + tool + "<br>\nchmod 4750 " + tool + "]</li></ul>");
    }
  }
  EXPECT_EQ(thrown([&] { ConfigChecks::rootTest(c, String(path("bin/none"))); }).message,
            "Cannot find " + path("bin/none"));
  // The presence check runs the root test for programs needing root.
  ::chmod(path("bin/setScheduler").c_str(), 0755);
  EXPECT_EQ(thrown([&] { ConfigChecks::presence(c, "setScheduler", ConfigChecks::kRoot); }).message,
            "Cannot run " + path("bin/setScheduler") + " as root");
  // The same kind of script without a setuid bit is enough when the tool is registered as plain.
  EXPECT_EQ(thrown([&] { ConfigChecks::presence(c, "dvd+rw-mediainfo", ConfigChecks::kPlain); }).message, "");
}

TEST_F(ConfigChecksTest, AccessTestsFollowTheModes) {
  std::string dir = path("spool");
  writeFile(dir + "/a/b/file", "x");
  // An ASSERT that fails in here returns from the lambda only; the test is marked as failed but
  // goes on.
  auto own = [&](const std::string& p, uid_t u, gid_t g, mode_t m) {
    ASSERT_EQ(::chown(p.c_str(), u, g), 0);
    ASSERT_EQ(::chmod(p.c_str(), m), 0);
  };
  for (const char* p : {"", "/a", "/a/b"}) own(dir + p, 1500, 1500, 0700);
  own(dir + "/a/b/file", 1500, 1500, 0600);
  // The test descends: it passes because the directories and the file at the bottom all belong to
  // user 1500 with full read and write rights.
  EXPECT_TRUE(ConfigChecks::readWriteTest(dir, 1500, 1500));
  EXPECT_TRUE(ConfigChecks::ownershipTest(dir, 1500));
  EXPECT_FALSE(ConfigChecks::ownershipTest(dir, 1501));
  // Group rights count for another user of the group, others' rights for the rest.
  own(dir + "/a/b/file", 1500, 24, 0460);
  // Mode 0460 gives the owner reading and the group reading and writing. User 1500 owns the file,
  // so only the owner's bits count, even though group 24 could write. User 1600 gets the group's
  // bits with group 24 and, with group 25, those of others, which are none.
  EXPECT_FALSE(ConfigChecks::readWriteTest(dir + "/a/b/file", 1500, 24));
  EXPECT_TRUE(ConfigChecks::readWriteTest(dir + "/a/b/file", 1600, 24));
  EXPECT_FALSE(ConfigChecks::readWriteTest(dir + "/a/b/file", 1600, 25));
  own(dir + "/a/b/file", 0, 0, 0666);
  EXPECT_TRUE(ConfigChecks::readWriteTest(dir + "/a/b/file", 1600, 25));
  // Others may read and write the file now, but it belongs to root, so the ownership test fails on
  // it.
  EXPECT_FALSE(ConfigChecks::ownershipTest(dir, 1500));
  own(dir + "/a/b/file", 1500, 1500, 0400);
  // The file has become read-only for its owner, and one such file deep down fails the whole tree.
  // With a depth of 1 the test stops before it reaches a/b/file.
  EXPECT_FALSE(ConfigChecks::readWriteTest(dir, 1500, 1500));
  EXPECT_TRUE(ConfigChecks::readWriteTest(dir, 1500, 1500, 1));  // depth limits the descent
  EXPECT_FALSE(ConfigChecks::readWriteTest(path("missing"), 0, 0));
  // A link back up does not make the test run for ever.
  own(dir + "/a/b/file", 1500, 1500, 0600);
  ASSERT_EQ(::symlink(dir.c_str(), (dir + "/a/up").c_str()), 0);
  // lchown changes the link itself; chown would follow it and change the spool directory instead.
  ASSERT_EQ(::lchown((dir + "/a/up").c_str(), 1500, 1500), 0);
  EXPECT_TRUE(ConfigChecks::readWriteTest(dir, 1500, 1500));
  EXPECT_TRUE(ConfigChecks::ownershipTest(dir, 1500));
}

TEST_F(ConfigChecksTest, ReloadChecksTheServiceUsersRights) {
  writeFile(path("etc/passwd"), "root:x:0:0::/:/bin/sh\n");
  Config& c = loadStandIns();
  // Passing once first shows that the failure below comes from the changed mode and nothing else.
  ASSERT_TRUE(c.reload()) << c.error().text;
  // As root only the log directory is tested, by its modes.
  ::chmod(path("log").c_str(), 0500);
  // Mode 0500 takes writing from the owner. Root could still write there, so the failure shows
  // that the mode bits are examined rather than a write attempted.
  EXPECT_FALSE(c.reload());
  EXPECT_EQ(c.error().text,
            "logDir " + path("log") + " is not read and/or writable by the user \"root\" or a file below it");
  EXPECT_EQ(c.error().hint,
            "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">logDir</a></li>\n"
            "<li>run<br>[chown root " +
                path("log") + " -R]</li></ul>");
  ::chmod(path("log").c_str(), 0755);
  // With an empty second argument the directory is taken from the path of the configuration file.
  Config::Locations where = Config::locate(configFile().c_str(), "");
  EXPECT_EQ(where.dir, String(path("conf")));
}

TEST_F(ConfigChecksTest, RawDevicesArePreparedAndTested) {
  Config& c = loadStandIns();
  Writer w;
  w.device = "0,1,0";
  // The slash at the end is dropped before the name is used, as the message and the gate's log
  // below show.
  w.rawDevice = "/dev/sr1/";
  c.setWriters({w});
  Thrown missing = thrown([&] { ConfigChecks::rawDevices(c); });
  EXPECT_EQ(missing.message, "The raw device /dev/sr1 does not exist!");
  EXPECT_EQ(missing.hint, "");
  // A missing device is reported before the root gate is called, so no log has been written.
  EXPECT_FALSE(pathExists(path("gate.log")));
  // The file is made under the test's own tree, yet the messages say /dev/sr1: the installation's
  // root is put in front for the lookup only.
  writeFile(path("dev/sr1"), "");
  EXPECT_EQ(thrown([&] { ConfigChecks::rawDevices(c); }).message, "");
  // Comparing the whole log shows that the gate was called once, with the service user's number.
  EXPECT_EQ(readFile(path("gate.log")), "-prepareDevice dev=/dev/sr1 uid=0\n");
  // A root gate that fails does not matter; the access test decides.
  writeScript(path("bin/ARDrootGate"), "exit 3");
  EXPECT_EQ(thrown([&] { ConfigChecks::rawDevices(c); }).message, "");
}

TEST_F(ConfigChecksTest, TheRealDebianToolsPass) {
  for (const char* tool :
       {"/usr/bin/wodim", "/usr/bin/genisoimage", "/usr/bin/cdrdao", "/usr/bin/growisofs", "/usr/bin/dvd+rw-format",
        "/usr/bin/dvd+rw-mediainfo", "/usr/bin/mpg123", "/usr/bin/ogg123", "/usr/bin/sox"})
    if (!pathExists(tool)) GTEST_SKIP() << tool << " is not installed";
  for (auto [link, tool] :
       {std::pair{"tools/cdrecord", "/usr/bin/wodim"}, std::pair{"tools/mkisofs", "/usr/bin/genisoimage"},
        std::pair{"tools/cdrdao", "/usr/bin/cdrdao"}}) {
    ::unlink(path(link).c_str());
    ASSERT_EQ(::symlink(tool, path(link).c_str()), 0);
  }
  std::string real =
      "growisofsPath=/usr/bin/growisofs\ndvd+rw-formatPath=/usr/bin/dvd+rw-format\n"
      "dvd+rw-mediainfoPath=/usr/bin/dvd+rw-mediainfo\nmpg123Path=/usr/bin/mpg123\nogg123Path=/usr/bin/ogg123\n"
      "soxPath=/usr/bin/sox\n";
  Config& c = load("tryPatchedCdrecord=on\n" + real);
  // Every check before the drive scan passes; the scan finds no drive here.
  EXPECT_FALSE(c.reload());
  // The message names the scan, so everything checked ahead of it, including the version and grace
  // time tested below, has passed with the real programs.
  EXPECT_EQ(c.error().text, "Error running \"cdrecord -scanbus\"");
  EXPECT_EQ(c.version(Config::kCdrecordVersion),
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
  EXPECT_EQ(c.version(Config::kMkisofsVersion), "mkisofs 2.01");
  EXPECT_EQ(c.version(Config::kDvdToolsVersion), "7.1");
  c.withItem(key::gracetime, [](const ConfigItem& item) { EXPECT_EQ(item.fileValue->toString(), "2"); });
  // Nothing here catches an exception, so a tool whose output is not understood fails the test at
  // this call.
  ConfigChecks::mpg123Version(c);
  ConfigChecks::ogg123Version(c);
  ConfigChecks::soxVersion(c);
  for (Config::Tool t : {Config::kMpg123Version, Config::kSoxVersion}) {
    std::string v = c.version(t).str();
    // The version depends on the installed package, so only a leading digit is asked for. The cast
    // matters because isdigit is undefined for negative char values.
    EXPECT_TRUE(!v.empty() && std::isdigit(static_cast<unsigned char>(v[0]))) << v;
  }
  EXPECT_NE(c.version(Config::kOgg123Version).str().find("vorbis-tools"), std::string::npos);

  // wodim announces a DVD build: without the switch it is refused.
  Config& strict = load(real);
  EXPECT_FALSE(strict.reload());
  EXPECT_EQ(strict.error().text, "no original cdrecord");
}

}  // namespace
