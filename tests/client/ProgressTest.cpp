/*
 * Feeds scripted server lines through parseLine into a JobDisplay that writes to a string, and
 * compares the text that comes out. Plain output is tried first, where progress becomes separate
 * lines; then the options switch on the tools' output or a terminal bar redrawn in place. A run
 * has a display of its own, so remembered steps, ranks and percentages do not reach the next one.
 * The last test calls parseWriterStatus directly, without a display.
 */
#include "Progress.h"

#include <gtest/gtest.h>
#include <sstream>

using ardclient::JobDisplay;
using ardclient::JobKind;
using ardclient::parseLine;

namespace {

// Plays one whole job and returns all it wrote. finish() has to come before the text is read: the
// terminal test expects its last step to be closed by a line break, though no further server line
// ends that step.
std::string play(JobKind kind, const std::vector<std::string>& lines, JobDisplay::Options options = {}) {
  std::ostringstream out;
  JobDisplay d(out, kind, options);
  for (const std::string& l : lines) d.onLine(parseLine(l));
  d.finish();
  return out.str();
}

// Percentages from 0 to 100 in tenths, as mkisofs reports them.
std::vector<std::string> percentLines(const std::string& prefix) {
  std::vector<std::string> lines;
  // Counting whole tenths keeps rounding errors from adding up and makes the last value exactly
  // 100. std::to_string writes six decimals, so tenth 123 gives 12.300000, the form of several
  // percentDone hints in the table below.
  for (int tenth = 0; tenth <= 1000; ++tenth) lines.push_back(prefix + std::to_string(tenth / 10.0));
  return lines;
}

}  // namespace

TEST(JobDisplay, PlainLinesTellTheStepsOfABurn) {
  struct Case {
    std::string name;
    JobKind kind;
    std::vector<std::string> lines;
    std::string expected;
  };
  // Figures are cut, not rounded, and a percentage prints only in a new ten: 4.5 prints nothing,
  // 12.25 prints 12%, 19 lies in the same ten and stays silent. The image step closes with 100%
  // though no such hint came. Capacities are divided by 1024: 719872 gives 703 MB, 707472 gives
  // 690 (from 690.89). A repeated rank prints once. After a wrong user ID a burn offers
  // --accept-key with the disc's ID, a copy does not. Malformed hints print nothing.
  const Case cases[] = {
      {"queue and medium",
       JobKind::Burn,
       {"HINT rank 2", "HINT rank 2", "HINT rank 1", "INFO Please insert a blank CD-R", "INFO into writer 1",
        "HINT writer reserved", "HINT CD detected"},
       "waiting for a writer (2 ahead)\nwaiting for a writer (1 ahead)\nPlease insert a blank CD-R\n"
       "into writer 1\nwriter reserved, waiting for a medium\nmedium accepted\n"},
      {"image, writing and fixating",
       JobKind::Burn,
       {"HINT making image", "HINT percentDone 4.500000", "HINT percentDone 12.250000", "HINT KByte 2048",
        "HINT percentDone 19.000000", "HINT image ready", "HINT cdrecord started", "HINT capacity 719872 0 707472",
        "HINT Track 01: 0 of 100", "HINT Track 01: 35 of 100", "HINT Track 01: 100 of 100", "HINT fixating",
        "HINT percentDone 60", "HINT percentDone 100", "HINT CD was closed"},
       "making image\nmaking image 12%\nmaking image 100%\nwriting\nmedium: 703 MB, 690 MB left after writing\n"
       "writing 35%\nwriting 100%\nfixating\nfixating 60%\nfixating 100%\ndisc closed\n"},
      {"a DVD and its verification",
       JobKind::Burn,
       {"HINT growisofs started", "HINT percentDone 55.3", "HINT verifying", "ARDverify 10 MB, 100",
        "HINT percentDone 10", "ARDverify error: block 17 differs", "HINT percentDone 30"},
       "writing\nwriting 55%\nverifying\nverifying 10%\nverify: error: block 17 differs\nverifying 30%\n"},
      {"the medium is refused",
       JobKind::Burn,
       {"901 CD-RW", "901 CD-R expected, CD-RW found -> eject", "903 XYZ", "905 invalid user ID \"XYZ\" -> eject",
        "HINT msinfo 0 20000", "HINT msinfo 0 0"},
       "medium: CD-RW\nmedium: CD-R expected, CD-RW found -> eject\nwaiting for another medium (Ctrl-C cancels)\n"
       "medium user ID: XYZ\nmedium: invalid user ID \"XYZ\" -> eject\n"
       "waiting for another medium (Ctrl-C cancels); --accept-key XYZ takes this one\n"
       "adding a session to the disc (it begins at 19 MB)\n"},
      {"a copy takes no keyed disc",
       JobKind::Copy,
       {"903 XYZ", "905 invalid user ID \"XYZ\" -> eject", "904 no user ID -> eject"},
       "medium user ID: XYZ\nmedium: invalid user ID \"XYZ\" -> eject\nwaiting for another medium (Ctrl-C cancels)\n"
       "medium: no user ID -> eject\nwaiting for another medium (Ctrl-C cancels)\n"},
      {"blanking counts as its own step",
       JobKind::Blank,
       {"HINT cdrecord started", "HINT percentDone 36.6", "HINT percentDone 37.1", "HINT percentDone 100"},
       "blanking\nblanking 36%\nblanking 100%\n"},
      {"tool output stays hidden",
       JobKind::Burn,
       {"CDRECORD Track 01:   1 of 100 MB written", "MKISOFS  12.34% done", "HINT somethingNew 1"},
       ""},
      {"copies start their steps again",
       JobKind::Copy,
       {"HINT cdrecord started", "HINT Track 01: 50 of 50", "HINT cdrecord started", "HINT Track 01: 25 of 50"},
       "writing\nwriting 100%\nwriting\nwriting 50%\n"},
      {"a total of zero megabytes is complete",
       JobKind::Burn,
       {"HINT cdrecord started", "HINT Track 01: 10 of 0"},
       "writing\nwriting 100%\n"},
      {"garbage is ignored",
       JobKind::Burn,
       {"HINT percentDone", "HINT percentDone abc", "HINT rank x", "HINT Track 01: a of b", "199 nonsense",
        "HINT capacity 1 2"},
       ""},
  };
  for (const Case& c : cases) {
    // The rows share one EXPECT_EQ, so the name in the trace is what tells which of them failed;
    // the loop goes on to the other rows after a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.kind, c.lines), c.expected);
  }
}

TEST(JobDisplay, PlainModeWritesAtMostOneLinePerStepAndTenPercent) {
  std::vector<std::string> lines{"HINT making image"};
  for (const auto& l : percentLines("HINT percentDone ")) lines.push_back(l);
  lines.push_back("HINT cdrecord started");
  // 69 of 700 is 9.86% and stays silent, 70 gives the 10% line. In this way 1001 image hints and
  // 701 track hints end as 22 lines: a start and ten figures for each of the two steps.
  for (int mb = 0; mb <= 700; ++mb) lines.push_back("HINT Track 01: " + std::to_string(mb) + " of 700");
  std::string out = play(JobKind::Burn, lines);
  EXPECT_EQ(out,
            "making image\nmaking image 10%\nmaking image 20%\nmaking image 30%\nmaking image 40%\n"
            "making image 50%\nmaking image 60%\nmaking image 70%\nmaking image 80%\nmaking image 90%\n"
            "making image 100%\nwriting\nwriting 10%\nwriting 20%\nwriting 30%\nwriting 40%\nwriting 50%\n"
            "writing 60%\nwriting 70%\nwriting 80%\nwriting 90%\nwriting 100%\n");
}

TEST(JobDisplay, PlainDriveStatesOnlyWhenTheyChange) {
  std::vector<std::string> lines;
  // Five rounds in which only the clock of drive 1 and the percentage of drive 2 (30 to 34) move.
  // Neither counts as a change of state, so lines come only when a drive first appears and when
  // drive 1 becomes free. That last line still shows 34%, so the silent updates must have been
  // remembered.
  for (int s = 30; s > 25; --s) {
    lines.push_back("199 1 ARDSIM DVD-RW DVD+RW W1 reserved by pc7@127.0.0.1 00:00:" + std::to_string(s));
    lines.push_back("199 2 ARDSIM DVD-RW DVD+RW W2 writing " + std::to_string(60 - s) + "%");
  }
  lines.push_back("199 1 ARDSIM DVD-RW DVD+RW W1 free");
  EXPECT_EQ(play(JobKind::Burn, lines),
            "drives: 1 reserved by pc7@127.0.0.1 00:00:30\n"
            "drives: 1 reserved by pc7@127.0.0.1 00:00:30, 2 writing 30%\n"
            "drives: 1 free, 2 writing 34%\n");
}

TEST(JobDisplay, VerboseShowsTheToolsOutput) {
  JobDisplay::Options o;
  o.verbose = true;
  // The CDRECORD code gives way to two blanks of indent, and an unknown hint is shown as its bare
  // text. Without verbose, lines of these kinds print nothing, as the table above checks.
  EXPECT_EQ(play(JobKind::Burn, {"CDRECORD Starting to write CD/DVD at speed 8", "HINT somethingNew 1"}, o),
            "  Starting to write CD/DVD at speed 8\nsomethingNew 1\n");
}

TEST(JobDisplay, TerminalRedrawsOneLineAndKeepsMessagesAbove) {
  JobDisplay::Options o;
  o.terminal = true;
  o.width = 80;
  std::string out = play(JobKind::Burn,
                         {"HINT cdrecord started", "HINT Track 01: 35 of 100", "INFO a message",
                          "HINT Track 01: 36 of 100", "HINT Track 01: 36 of 100", "HINT fixating"},
                         o);
  // The message stands on a line of its own, the bar is redrawn after it,
  // an unchanged figure is not drawn again (36% appears once drawn and
  // once as the finished step's line), a finished step stays.
  EXPECT_NE(out.find("\r\x1b[Ka message\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" 35%  35 of 100 MB"), std::string::npos) << out;
  size_t count = 0;
  // Searching on from at + 1 steps past the hit just counted; from at itself the loop would find
  // the same place for ever.
  for (size_t at = out.find(" 36%"); at != std::string::npos; at = out.find(" 36%", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << out;
  // The line break in the pattern picks the kept line of the finished step, not the bar while it
  // is redrawn. Of the 40 cells 14 are filled, since 36% of 40 is 14.4 and is cut.
  EXPECT_NE(out.find("writing      [##############--------------------------]  36%  36 of 100 MB\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.back(), '\n');
  // The first line break after the last "fixating" must be the final character, so nothing is
  // drawn once that step is closed.
  EXPECT_EQ(out.find('\n', out.rfind("fixating")), out.size() - 1);
}

TEST(WriterStatus, StatusLinesParse) {
  struct Case {
    std::string text;
    std::optional<ardclient::WriterStatus> status;
  };
  // A state word inside the drive's name must not end the name: "A free writer" stays whole
  // because "creating image 7%" is the state that fits the end of the line. What follows the state
  // is kept as text, with or without "by". A free drive takes no detail, so "free 5%" is refused,
  // as is a line without a leading number.
  const Case cases[] = {
      {"1 ARDSIM DVD-RW DVD+RW W1 free", ardclient::WriterStatus{1, "ARDSIM DVD-RW DVD+RW W1", "free", ""}},
      {"2 PLEXTOR CD-R PX-W4012A writing 42%", ardclient::WriterStatus{2, "PLEXTOR CD-R PX-W4012A", "writing", "42%"}},
      {"1 W reserved 00:01:30", ardclient::WriterStatus{1, "W", "reserved", "00:01:30"}},
      {"1 W reserved by pc7@10.0.0.9 00:01:30",
       ardclient::WriterStatus{1, "W", "reserved", "by pc7@10.0.0.9 00:01:30"}},
      {"3 A free writer creating image 7%", ardclient::WriterStatus{3, "A free writer", "creating image", "7%"}},
      {"1 W free 5%", std::nullopt},
      {"W free", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ardclient::parseWriterStatus(c.text), c.status);
  }
}
