/*
 * Feeds hand-written HTML to the two functions that turn the server's status page into data.
 * parseDriveRows has to pick the writer rows out of a page that holds other tables, and htmlText
 * has to reduce markup to the text a reader would see. The expected rows are free of markup too:
 * tags gone, entities decoded, blanks trimmed.
 */
#include "StatusPage.h"

#include <gtest/gtest.h>

using ardclient::DriveRow;
using ardclient::htmlText;
using ardclient::parseDriveRows;

namespace {

const std::string kCell = "<td bgcolor=\"#F0F0F0\">";

std::string cell(const std::string& text) { return kCell + text + "</td>"; }

}  // namespace

TEST(StatusPage, DriveRowsAmongTheOtherTables) {
  // As the server builds it: writer rows without newlines between them,
  // the state cell and the next opened by "</td>" + cell start.
  std::string writers = "<tr>" + cell("1") + cell("ARDSIM DVD-RW DVD+RW W1") + cell("CD-R CD-RW DVD+R") + kCell +
                        "<i18n>writing</i18n> (cdrecord)" + "</td>" + kCell + "&nbsp;42%" + "</td></tr>" + "<tr>" +
                        cell("2") + cell("ARDSIM DVD-RW DVD+RW W2") + cell("CD-R") + kCell +
                        "reserved <i18n>by</i18n> pc7@127.0.0.1" + "</td>" + kCell + "00:01:30" + "</td></tr>" +
                        "<TR>" + cell("3") + cell("Old &amp; Slow") + cell("CD-R") + kCell + "free" + "</td>" + kCell +
                        "&nbsp;" + "</td></TR>";
  // The tables after the writers are decoys. The connection and project rows have three cells and
  // the dated row has six. The last row has five with a number in front, like a drive, but the
  // other four are empty, so counting cells and checking the number is not enough.
  std::string page =
      "<html><body><table><tr bgcolor=\"#C0C0C0\"><th>No</th><th>Writer</th><th>Media</th><th>State</th>"
      "<th>Progress</th></tr>\n" +
      writers + "</table>\n<table><tr>\n" + cell("Connections") + cell("2") + cell("20") + "</tr><tr>\n" +
      cell("Projects") + cell("1") + cell("16") + "</tr>\n</table>\n<table>" + "<tr>" + cell("7") + cell("2024-05-01") +
      cell("12:00:00") + cell("joe") + cell("700 MB") + cell("OK") + "</tr>\n" + "<tr>" + cell("1") + cell("") +
      cell("") + cell("") + cell("") + "</tr>" + "</table></body></html>";
  std::vector<DriveRow> rows = parseDriveRows(page);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (DriveRow{"1", "ARDSIM DVD-RW DVD+RW W1", "CD-R CD-RW DVD+R", "writing (cdrecord)", "42%"}));
  EXPECT_EQ(rows[1], (DriveRow{"2", "ARDSIM DVD-RW DVD+RW W2", "CD-R", "reserved by pc7@127.0.0.1", "00:01:30"}));
  EXPECT_EQ(rows[2], (DriveRow{"3", "Old & Slow", "CD-R", "free", ""}));
}

TEST(StatusPage, PagesWithoutDrives) {
  // Rows fail here for having two cells instead of five, for a fifth cell that is never closed, or
  // for a first cell that is not a number.
  const std::string pages[] = {"", "<html></html>", "<table><tr><td>1</td><td>x</td></table>",
                               "<tr><td>1</td><td>a</td><td>b</td><td>c</td><td>d",  // cut off
                               "<tr><td>x</td><td>a</td><td>b</td><td>c</td><td>d</td></tr>"};
  for (const std::string& p : pages) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(parseDriveRows(p).empty());
  }
}

TEST(StatusPage, VisibleText) {
  struct Case {
    std::string html;
    std::string text;
  };
  // Tags vanish without a gap, except that br leaves a blank, and runs of blanks and newlines
  // shrink to one. &#65; is decimal and &#x42; hexadecimal, giving A and B. A tag that never
  // closes swallows the rest of the text.
  const Case cases[] = {
      {"<i18n>free</i18n>", "free"},
      {"&nbsp;42%", "42%"},
      {"a<br>b", "a b"},
      {"  spaced \n out  ", "spaced out"},
      {"&lt;b&gt; &amp; &quot;q&quot; &#65;&#x42;", "<b> & \"q\" AB"},
      {"&unknown; & alone", "&unknown; & alone"},
      {"<b>bold", "bold"},
      {"broken <tag", "broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(htmlText(c.html), c.text);
  }
}
