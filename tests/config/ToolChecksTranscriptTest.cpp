// The tool checks of a configuration reload with what Debian's (and older
// Ubuntu's) recording tools really print: the version lines and the help
// text, replayed from tests/data/realtools.
#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "config/ConfigChecks.h"
#include "config/ConfigItem.h"
#include "core/Exception.h"

namespace {

using configtest::writeScript;

// The line becomes the body of a fake tool. With exec the replay program takes the place of the
// shell, so its output and exit status are the tool's own, and the quotes keep a path with spaces
// in one piece.
std::string replaying(const std::string& transcript) {
  return std::string("exec '") + ARD_REPLAY + "' --delay 0 '" + ARD_TEST_DATA + "/realtools/" + transcript + "'";
}

class ToolChecksTranscript : public configtest::Installation {};

// The first and the last row replay the same transcript and differ only in tryPatchedCdrecord, so
// the refusal comes from the setting and not from the version text.
TEST_F(ToolChecksTranscript, WodimVersionsAreTakenWhenPatchedOnesAreAllowed) {
  struct Case {
    const char* file;
    bool tryPatched;
    const char* error;
  } cases[] = {
      // Debian's wodim calls itself a DVD build in its first line.
      {"wodim/version-wodim1111-thismachine.txt", true, ""},
      {"wodim/version-wodim116-ubuntu804.txt", true, ""},
      {"wodim/version-wodim1111-thismachine.txt", false, "no original cdrecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Config& config = load(c.tryPatched ? "tryPatchedCdrecord=on\n" : "");
    writeScript(path("tools/cdrecord"), replaying(c.file));
    // It stays empty when the check passes, which is what the accepted rows expect.
    std::string error;
    try {
      ConfigChecks::cdrecord(config);
    } catch (const Exception& e) {
      error = e.message.str();
    }
    EXPECT_EQ(error, c.error);
    // The version is recorded in the refused row as well, so it is stored before the check throws.
    EXPECT_EQ(config.version(Config::kCdrecordVersion),
              "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
  }
}

// The configuration asks for 5 and the item holds 2 after the probe, so the probe replaces the
// configured value according to the tool's help text.
TEST_F(ToolChecksTranscript, WodimHelpOffersTheGraceTime) {
  Config& config = load("gracetime=5\n");
  writeScript(path("tools/cdrecord"), replaying("wodim/help-wodim1111-thismachine.txt"));
  ConfigChecks::graceTimeProbe(config);
  config.withItem(key::gracetime, [](const ConfigItem& item) { EXPECT_EQ(item.fileValue->toString(), "2"); });
}

// This script goes to bin, while the cdrecord scripts go to tools.
TEST_F(ToolChecksTranscript, GrowisofsVersion) {
  Config& config = load("");
  writeScript(path("bin/growisofs"), replaying("growisofs/version-thismachine.txt"));
  ConfigChecks::growisofsVersion(config);
  EXPECT_EQ(config.version(Config::kDvdToolsVersion), "7.1");
}

}  // namespace
