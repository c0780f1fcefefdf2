/*
 * Checks the texts that the client makes from the JSON documents of the web interface. driveTable,
 * jobsTable and jobText each turn one document into text, so they are tested on single documents
 * with values that are missing, null or empty. JobFollower is different: it remembers what it has
 * reported, and each look returns just the lines that are new since the one before. Its test is
 * therefore one sequence whose steps depend on their order.
 */
#include "WebApi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using ardclient::JobFollower;
using ardclient::Json;
using ardclient::Line;

namespace {

// Starts from a drive with no job, progress or medium and lets the entries of more replace or
// extend that, so a test names only what matters to it.
Json drive(int number, const std::string& state, Json more = Json::object()) {
  Json d = {{"number", number}, {"name", "ARDSIM DVD-RW"}, {"state", state},   {"writes", {"CD-R", "CD-RW"}},
            {"jobId", nullptr}, {"percent", nullptr},      {"medium", nullptr}};
  for (auto& [k, v] : more.items()) d[k] = v;
  return d;
}

// Joins code and text of each line, so that one string comparison covers content, number and
// order. No lines give an empty string.
std::string texts(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) out += l.code + " " + l.text + "\n";
  return out;
}

}  // namespace

TEST(WebApiTexts, DriveTableStartsWithTheNumberAndEndsWithTheMedium) {
  Json drives = Json::array();
  drives.push_back(drive(1, "free", {{"writes", Json::array()}}));
  // The shifts give whole megabytes: 12 << 20 bytes print as 12.0 MB. 75 seconds become 1:15. The
  // medium has a user ID whose value is null, which is still worth a mention. The clock time is
  // taken from seenAt as written there.
  drives.push_back(drive(2, "writing",
                         {{"percent", 42},
                          {"writtenBytes", 12 << 20},
                          {"totalBytes", 30 << 20},
                          {"speedFactor", 8.04},
                          {"etaSeconds", 75},
                          {"jobId", 17},
                          {"user", "alice"},
                          {"medium",
                           {{"present", true},
                            {"kind", "CD-R"},
                            {"status", "blank"},
                            {"freeBytes", 700 << 20},
                            {"hasUserId", true},
                            {"userId", nullptr},
                            {"seenAt", "2024-03-15T09:05:00+01:00"}}}}));
  // 3725 seconds are 3600 + 2 * 60 + 5, hence 1:02:05. A medium with present false reads as empty,
  // unlike the null medium of drive 1, which was never seen.
  drives.push_back(drive(
      3, "waitingForMedium",
      {{"reservationLeftSeconds", 3725}, {"medium", {{"present", false}, {"seenAt", "2024-03-15T09:06:07+01:00"}}}}));
  std::string table = ardclient::driveTable(drives);
  std::istringstream in(table);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << table;
  EXPECT_EQ(lines[0].rfind("1  ARDSIM DVD-RW  free", 0), 0u) << table;
  EXPECT_NE(lines[0].find("(reads only)"), std::string::npos) << table;
  EXPECT_NE(lines[0].find("no medium seen yet"), std::string::npos) << table;
  EXPECT_NE(lines[1].find("writing 42% 12.0/30.0 MB 8.0x 1:15 left job 17 alice"), std::string::npos) << table;
  EXPECT_NE(lines[1].find("CD-R, CD-RW"), std::string::npos) << table;
  EXPECT_NE(lines[1].find("CD-R blank, 700.0 MB free, with a user ID (09:05:00)"), std::string::npos) << table;
  EXPECT_NE(lines[2].find("waiting for a medium (1:02:05 left)"), std::string::npos) << table;
  EXPECT_NE(lines[2].find("empty (09:06:07)"), std::string::npos) << table;
}

TEST(WebApiTexts, JobsAndOneJob) {
  Json doc = {{"active",
               {{{"id", 18},
                 {"kind", "burn"},
                 {"state", "queued"},
                 {"user", "bob"},
                 {"copies", 2},
                 {"copiesDone", 0},
                 {"drives", Json::array()},
                 {"drive", 2},
                 {"acceptedAt", "2024-03-15T09:04:40+01:00"},
                 {"result", nullptr}}}},
              {"ended",
               {{{"id", 17},
                 {"kind", "blank"},
                 {"state", "failed"},
                 {"user", nullptr},
                 {"copies", 1},
                 {"copiesDone", 0},
                 {"drives", Json::array()},
                 {"result", "reservation timeout"}}}},
              {"queue",
               {{{"rank", 1},
                 {"jobId", 18},
                 {"kind", "burn"},
                 {"user", "bob"},
                 {"waitsFor", "reservation"},
                 {"since", "2024-03-15T09:04:41+01:00"}}}}};
  std::string table = ardclient::jobsTable(doc);
  // The job has no entry in drives yet, so the drive it asks for is shown as 2? with a question
  // mark.
  EXPECT_NE(table.find("    18  queued    burn  bob                  0/2    2?      2024-03-15 09:04:40"),
            std::string::npos)
      << table;
  // A null user is shown as a dash.
  EXPECT_NE(table.find("    17  failed    blank -"), std::string::npos) << table;
  EXPECT_NE(table.find("reservation timeout"), std::string::npos) << table;
  EXPECT_NE(table.find("  1  job 18 bob waits for a reservation to end since 2024-03-15 09:04:41"), std::string::npos)
      << table;
  // The document may lack the queue altogether.
  EXPECT_EQ(ardclient::jobsTable({{"active", Json::array()}, {"ended", Json::array()}}),
            "no jobs since the server started\n");

  std::string one = ardclient::jobText(doc["ended"][0]);
  EXPECT_EQ(one.rfind("job 17: blank, failed: reservation timeout\n", 0), 0u) << one;
}

TEST(WebApiTexts, AJobFollowedFromOutsideLooksLikeItsOwnConnection) {
  // One follower serves all steps, as its memory of the last rank, state and percentage is what is
  // being tested.
  JobFollower f(7);
  Json job = {{"id", 7}, {"state", "queued"}, {"medium", nullptr}};
  Json none = Json::array();
  Json queue = {{{"rank", 2}, {"jobId", 7}, {"waitsFor", "writer"}}};
  // The repeated steps expect nothing, since neither rank nor percentage moved. The first sight of
  // writing yields the start and the detected CD before the percentage. In the step with two
  // drives, drive 1 at 90 percent belongs to job 3 and must be ignored, while the change to
  // fixating brings the percentage back to 0. At the end the drive list is empty, and the state
  // done alone gives 100.
  struct Step {
    Json job;
    Json drives;
    Json queue;
    const char* lines;
  } steps[] = {
      {job, none, queue, "HINT rank 2\n"},
      {job, none, queue, ""},
      {job, none, {{{"rank", 1}, {"jobId", 7}, {"waitsFor", "reservation"}}}, "HINT rank 1\n"},
      {{{"state", "running"}},
       {drive(2, "waitingForMedium", {{"jobId", 7}})},
       none,
       "INFO waiting for a CD-R in drive 2 (ARDSIM DVD-RW)\n"},
      {{{"state", "running"}},
       {drive(2, "writing", {{"jobId", 7}, {"percent", 10}})},
       none,
       "HINT cdrecord started\nHINT CD detected\nHINT percentDone 10\n"},
      {{{"state", "running"}}, {drive(2, "writing", {{"jobId", 7}, {"percent", 10}})}, none, ""},
      {{{"state", "running"}},
       {drive(1, "writing", {{"jobId", 3}, {"percent", 90}}), drive(2, "fixating", {{"jobId", 7}, {"percent", 0}})},
       none,
       "HINT fixating\nHINT percentDone 0\n"},
      {{{"state", "done"}, {"result", "OK"}}, none, none, "HINT percentDone 100\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.lines);
    EXPECT_EQ(texts(f.look(s.job, s.drives, s.queue)), s.lines);
  }
  // Without this the next line would read an empty optional.
  ASSERT_TRUE(f.ended().has_value());
  EXPECT_EQ(*f.ended(), "done");
  EXPECT_EQ(f.result(), "OK");
}
