// The web API's working half against the lab: logging in (token, Basic,
// anonymous), a folder uploaded and burned with verify and the disc read
// back, audio from WAV and MP3, bad input of every kind, other users'
// sessions, tokens that are wrong, expired or from before a restart.
#include <filesystem>

#include "ApiWorkSupport.h"

namespace {

using apiwork::Answer;
using apiwork::bearer;
using apiwork::Json;
using webe2e::contains;

class ApiWork : public apiwork::ApiWorkTest {};

}  // namespace

TEST_F(ApiWork, FolderUploadedAndBurnedWithVerifyHasItsBytesOnTheDisc) {
  sim({"insert", "0", "CD-R"});
  std::string token = login("alice", "secret");
  ASSERT_FALSE(token.empty());
  Answer made = ask("POST", "/api/v1/sessions", bearer(token), R"({"id": "holiday"})");
  ASSERT_EQ(made.status(), 201) << made.dump();
  EXPECT_EQ(made.json()["id"], "holiday");

  struct File {
    const char* uri;   // below files/
    const char* path;  // in the session
    std::string content;
  } files[] = {
      {"readme.txt", "readme.txt", "ardentis api burn\n"},
      {"Fotos/Strand%20S%C3%BCd.txt", "Fotos/Strand Süd.txt", std::string(300000, 'x') + "end"},
      {"Fotos/%C3%9Cber%20uns/M%C3%B6we.txt", "Fotos/Über uns/Möwe.txt", "kreisch\n"},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    Answer put = ask("PUT", std::string("/api/v1/sessions/holiday/files/") + f.uri + "?mode=600&mtime=1000000000",
                     bearer(token), f.content);
    ASSERT_EQ(put.status(), 201) << put.dump();
    EXPECT_EQ(put.json()["path"], f.path);
    EXPECT_EQ(put.json()["sizeBytes"], f.content.size());
  }
  Answer listed = ask("GET", "/api/v1/sessions/holiday", bearer(token));
  ASSERT_EQ(listed.status(), 200) << listed.dump();
  Json session = listed.json();
  std::vector<std::string> paths;
  for (const Json& e : session["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"Fotos", "Fotos/Strand Süd.txt", "Fotos/Über uns",
                                             "Fotos/Über uns/Möwe.txt", "readme.txt"}))
      << listed.dump();

  Answer burn = ask("POST", "/api/v1/sessions/holiday/burn", bearer(token), R"({"verify": true})");
  ASSERT_EQ(burn.status(), 202) << burn.dump();
  long long job = burn.json()["jobId"];
  Json ended = waitForJob(job);
  EXPECT_EQ(ended["state"], "done") << ended.dump();
  EXPECT_EQ(ended["result"], "OK");
  EXPECT_EQ(ended["user"], "alice");
  EXPECT_TRUE(waitForLog("job " + std::to_string(job) + " done"));
  EXPECT_TRUE(contains(instance().log(), "verif")) << "no verification in the log";

  std::vector<std::string> discs = discsHolding("ardentis api burn");
  ASSERT_EQ(discs.size(), 1u);
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    e2e::ProgramResult r =
        e2e::runProgram({"/usr/bin/isoinfo", "-R", "-i", discs[0], "-x", "/" + apiwork::latin1(f.path)});
    EXPECT_TRUE(r.output == f.content) << r.output.size() << " bytes read back, not " << f.content.size();
  }
}
