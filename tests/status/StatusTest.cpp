/*
 * Compares the HTML of the status page's blocks and the about page with exact expected strings.
 * The tests feed sessions, writers, settings or versions into the global objects and ask status()
 * for the block in question. The i18n tags remain in the output, since the blocks are checked
 * before any translation. Status and writers are shared between tests, so the fixture clears them
 * on both sides.
 */
#include "status/Status.h"

#include <cstring>
#include <gtest/gtest.h>

#include "../web/WebFixture.h"
#include "queues/WriterTable.h"
#include "store/Store.h"

using webtest::contains;
using webtest::count;

namespace {

constexpr const char* kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// Wraps content as a plain table cell. The content goes in as it is, so a test must pass text that
// is already escaped.
std::string cell(const std::string& content) { return kCell + content + "</td>"; }

class StatusBlocks : public webtest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    status().clear();
  }
  void TearDown() override {
    webtest::freeWriters();
    config().setWriters({});
    status().clear();
    Installation::TearDown();
  }
  // Sets the active value of the setting directly, without loading a configuration.
  void showUsers(bool on) {
    config().withItem(key::showUsers, [on](ConfigItem& i) { i.activeValue = std::make_unique<Boolean>(on); });
  }
  // Adds n sessions that differ only in the number they are given; the size is in KB.
  void add(int n, const char* result = "OK", long long kb = 10) {
    for (int i = 0; i < n; ++i) status().addSession("20240315", " 09:05:00", "host@10.0.0.1", kb, result);
  }
};

}  // namespace

TEST_F(StatusBlocks, HistoryRows) {
  // One date format (the pages' YYYY-MM-DD) and one size unit per table.
  struct Case {
    // The size is shown in MB with one decimal: 1025 KB are 1.00098 MB and appear as 1.0, and
    // 4718592 KB as 4608.0. Job 0 means no job and leaves the cell blank.
    long long kb;
    long long job;
    const char* size;
    const char* jobCell;
  } cases[] = {{0, 0, "0.0 MB", "&nbsp;"},
               {1024, 7, "1.0 MB", "7"},
               {1025, 12, "1.0 MB", "12"},
               {4718592, 999999999999, "4608.0 MB", "999999999999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    status().clear();
    status().addSession("20240315", " 09:05:00", "host@10.0.0.1", c.kb, "OK", c.job, "S");
    EXPECT_EQ(
        status().sessionsBlock().str(),
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n<th><i18n>No</i18n></th><th><i18n>Date</i18n></th>"
        "<th><i18n>Time</i18n></th><th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>"
        "<th><i18n>Job</i18n></th>\n"
        "</tr>\n<tr>" +
            cell("1") + cell("2024-03-15") + cell("09:05:00") + cell("host@10.0.0.1") +
            "<td align=\"right\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\" nowrap=\"nowrap\">" + c.size +
            "</td>" + cell("OK") + cell(c.jobCell) + "</tr>\n");
  }
}

// The number of rows is the smallest of the sessions added, historyLength and the hundred kept.
// Numbers follow the count of all sessions, so after 150 of them the hundred kept are 51 to 150.
TEST_F(StatusBlocks, HistoryShowsTheNewestFirstAndKeepsAHundred) {
  struct Case {
    int sessions;
    int historyLength;
    int rows;
    const char* newest;
    const char* oldestShown;
  } cases[] = {
      {3, 10, 3, "3", "1"},
      {150, 10, 10, "150", "141"},
      {150, 500, 100, "150", "51"},
      {0, 10, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessions);
    status().clear();
    load("historyLength=" + std::to_string(c.historyLength) + "\n");
    add(c.sessions);
    std::string block = status().sessionsBlock().str();
    // The heading row has a bgcolor attribute and is not counted by this search.
    EXPECT_EQ(count(block, "<tr>"), c.rows);
    EXPECT_EQ(status().historyCount(), std::min(c.sessions, 100));
    if (!c.newest) continue;
    size_t first = block.find("<tr>");
    // Skips the four characters of the row tag and compares the first cell, which holds the
    // session number.
    EXPECT_EQ(block.substr(first + 4, std::strlen(kCell) + std::strlen(c.newest)), kCell + std::string(c.newest));
    size_t last = block.rfind("<tr>");
    EXPECT_EQ(block.substr(last + 4, std::strlen(kCell) + std::strlen(c.oldestShown)),
              kCell + std::string(c.oldestShown));
  }
}

TEST_F(StatusBlocks, ClientTextIsEscapedAndUsersCanBeHidden) {
  status().addSession("20240315", " 09:05:00", "<script>@\"x\"", 1, "write error <b>");
  std::string block = status().sessionsBlock().str();
  EXPECT_FALSE(contains(block, "<script>"));
  EXPECT_TRUE(contains(block, cell("&lt;script&gt;@&quot;x&quot;")));
  EXPECT_TRUE(contains(block, cell("write error &lt;b&gt;")));
  // The setting is switched before the second session is added; that session's host must then not
  // appear.
  showUsers(false);
  status().addSession("20240315", " 09:06:00", "host@10.0.0.1", 1, "OK");
  block = status().sessionsBlock().str();
  EXPECT_TRUE(contains(block, cell("<i18n>anonymous</i18n>")));
  EXPECT_FALSE(contains(block, "host@10.0.0.1"));
}

TEST_F(StatusBlocks, StatisticsCountSuccessesOnly) {
  add(2, "OK", 600 * 1024);
  add(1, "no disc inserted", 700 * 1024);
  add(1, "cdrecord success OK", 1000 * 1024);
  // The session number counts failures too, while the totals below leave out "no disc inserted".
  // "cdrecord success OK" counts as a success: 2 x 600 + 1000 = 2200 MB.
  EXPECT_EQ(status().sessionNumber(), 4);
  EXPECT_EQ(status().sessionsSinceStart(), 3);
  EXPECT_EQ(status().mbSinceStart(), 2200);
  // Moves the totals gathered so far to "before start" and begins again at zero.
  status().startCounting();
  EXPECT_EQ(status().sessionsBeforeStart(), 3);
  EXPECT_EQ(status().sessionsSinceStart(), 0);
  add(1, "OK", 1900 * 1024);
  // The columns show the time since the start and the overall total. Whole GB are cut, not
  // rounded: 1900 MB give 1, and 2200 + 1900 = 4100 MB give 4.
  EXPECT_EQ(status().statisticsBlock().str(), "<tr>" + cell("<i18n>Sessions</i18n>") + cell("1") + cell("4") +
                                                  "</tr>\n<tr>" + cell("<i18n>GB written</i18n>") + cell("1") +
                                                  cell("4") + "</tr>\n");
}

TEST_F(StatusBlocks, Writers) {
  Writer a;
  a.displayName = "ARDSIM DVD-RW <1>";
  a.capabilities = "CD-R, CD-RW, DVD-R, ";
  Writer b;
  b.displayName = "ARDSIM CD-RW";
  b.capabilities = "CD-R, CD-RW, ";
  config().setWriters({a, b, b});
  writerTable().at(0).state = kWriting;
  writerTable().at(0).percent = 42;
  writerTable().at(1).state = kReserved;
  // 3725 s are 01:02:05; the check below also accepts one second less.
  writerTable().at(1).reservationDeadline = static_cast<long long>(std::time(nullptr)) + 3725;
  writerTable().at(1).setOwnerLabel("pc<7>@10.0.0.9");
  writerTable().at(2).state = kReserved;
  // A deadline long past must show as 00:00:00 and not as a negative time. This writer also has no
  // owner label, so nothing follows the word "by".
  writerTable().at(2).reservationDeadline = 1000;
  std::string block = status().writersBlock().str();
  // The capability list as a list, without the separator it is stored with.
  std::string first = "<tr>" + cell("1") + cell("ARDSIM DVD-RW &lt;1&gt;") + cell("CD-R, CD-RW, DVD-R") +
                      cell("<i18n>writing</i18n> (cdrecord)") + cell("&nbsp;42%") + "</tr>";
  EXPECT_EQ(block.substr(0, first.size()), first);
  std::string second = cell("<i18n>reserved</i18n> <i18n>by</i18n> pc&lt;7&gt;@10.0.0.9");
  EXPECT_TRUE(contains(block, second)) << block;
  EXPECT_TRUE(contains(block, second + cell("01:02:05")) || contains(block, second + cell("01:02:04"))) << block;
  EXPECT_TRUE(contains(block, cell("<i18n>reserved</i18n> <i18n>by</i18n> ") + cell("00:00:00"))) << block;
  EXPECT_FALSE(contains(block, "\n"));

  showUsers(false);
  block = status().writersBlock().str();
  // With users hidden the word "by" goes as well, not just the name.
  EXPECT_FALSE(contains(block, "<i18n>by</i18n>"));

  // A free drive shows no percentage although one is set. The code 42 matches no state and gives
  // an empty text, yet keeps its percentage.
  struct Case {
    int state;
    const char* text;
    const char* next;
  } cases[] = {
      {kFree, "<i18n>free</i18n>", "&nbsp;"},
      {kBlanking, "<i18n>blanking CD-RW</i18n> (cdrecord)", "&nbsp;7%"},
      {kMakingImage, "<i18n>creating image</i18n> (mkisofs)", "&nbsp;7%"},
      {kFixating, "<i18n>fixating</i18n> (cdrecord)", "&nbsp;7%"},
      {kVerifying, "<i18n>verifying</i18n>", "&nbsp;7%"},
      {kReading, "<i18n>reading</i18n>", "&nbsp;7%"},
      {42, "", "&nbsp;7%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    writerTable().at(0).state = c.state;
    writerTable().at(0).percent = 7;
    // Only writer 0 has DVD-R in its list, so starting the match at that cell ties it to the right
    // row.
    EXPECT_TRUE(contains(status().writersBlock().str(), cell("CD-R, CD-RW, DVD-R") + cell(c.text) + cell(c.next)));
  }
}

TEST_F(StatusBlocks, ConnectionsAndStore) {
  load("maxOpenConnections=7\nmaxOpenSessions=2\nmaxMBytesPerSession=650\nmaxMBytesInSpoolDir=3000\n");
  // The question marks appear only as long as there is no store. If one already exists, this part
  // does not apply and is passed over.
  if (!storeExists()) {
    EXPECT_EQ(status().connectionsBlock().str(), "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("0") + cell("7") +
                                                     "</tr><tr>\n" + cell("<i18n>Projects</i18n>") + cell("?") +
                                                     cell("2") + "</tr>\n");
    EXPECT_EQ(status().storeBlock().str(), "<tr>" + cell("? <i18n>projects</i18n>") +
                                               cell("650 <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
                                               cell("? <i18n>MB</i18n>") + cell("? <i18n>MB</i18n>") + "</tr>\n");
  }
  rebuildStore();
  ASSERT_TRUE(storeExists());
  std::string block = status().storeBlock().str();
  EXPECT_TRUE(block.starts_with("<tr>" + cell("0 <i18n>projects</i18n>"))) << block;
  // The expected limit is taken from the store itself, in KB, and shown in MB.
  EXPECT_TRUE(contains(block, cell(std::to_string(store().maxSizeInKBytes() / 1024) + " <i18n>MB</i18n>") + "</tr>\n"));
  EXPECT_TRUE(contains(status().connectionsBlock().str(), cell("<i18n>Projects</i18n>") + cell("0") + cell("2")));
}

TEST_F(StatusBlocks, AboutPageListsKnownVersions) {
  // Every version the test relies on is set here, so the result does not depend on the tools
  // installed on the machine.
  config().setVersion(Config::kCdrecordVersion, "Cdrecord-yelling 2.01.01a03-dvd");
  config().setVersion(Config::kSoxVersion, "v14.4.2 <x>");
  config().setVersion(Config::kMkisofsVersion, "");
  config().setVersion(Config::kMpg123Version, "");
  config().setVersion(Config::kOgg123Version, "");
  config().setVersion(Config::kDvdToolsVersion, "");
  config().setVersion(Config::kCdrdaoVersion, "");
  std::string page = status().aboutPage().str();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"));
  EXPECT_TRUE(contains(page, " - <i18n>About</i18n></title>"));
  EXPECT_TRUE(contains(page, "<h2 align=\"center\">ARDserver Pro 2.6.5b</h2>\n"));
  EXPECT_TRUE(contains(page, "<i18n>The local</i18n> ARDserver <i18n>uses</i18n>\n"));
  EXPECT_TRUE(contains(page, ">cdrecord</a></td>" + cell("Cdrecord-yelling 2.01.01a03-dvd")));
  // Version text is escaped like client text, so its angle brackets come out as entities.
  EXPECT_TRUE(contains(page, ">sox</a></td>" + cell("v14.4.2 &lt;x&gt;")));
  EXPECT_FALSE(contains(page, ">mkisofs</a>"));
  EXPECT_FALSE(contains(page, ">cdrdao</a>"));
  EXPECT_TRUE(contains(page, "<i18n>Translator(s)</i18n>"));
}
