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
    e2e::ProgramResult r = e2e::runProgram(
        {"/usr/bin/isoinfo", "-R", "-i", discs[0], "-x", "/" + apiwork::latin1(f.path)});
    EXPECT_TRUE(r.output == f.content) << r.output.size() << " bytes read back, not " << f.content.size();
  }
}

TEST_F(ApiWork, LoggingInWithATokenBasicOrAnonymously) {
  struct Case {
    const char* body;
    int status;
    const char* code;
    const char* message;
  } refused[] = {
      {R"({"user": "alice", "password": "wrong"})", 401, "loginFailed", "Invalid password."},
      {R"({"user": "mallory", "password": "x"})", 401, "loginFailed", "Unknown user."},
      {R"({"user": "alice"})", 400, "badOption", nullptr},
      {R"({"user": "alice", "password": "secret", "admin": true})", 400, "badOption", nullptr},
      {"[1, 2]", 400, "badBody", nullptr},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    Answer a = ask("POST", "/api/v1/login", "", c.body);
    EXPECT_EQ(a.status(), c.status) << a.dump();
    EXPECT_EQ(a.code(), c.code);
    if (c.message) {
      EXPECT_EQ(a.message(), c.message);
    }
  }

  std::string token = login("alice", "secret");
  EXPECT_EQ(token.size(), 32u);
  Answer me = ask("GET", "/api/v1/visit", bearer(token));
  EXPECT_EQ(me.json()["user"], "alice") << me.dump();
  EXPECT_EQ(me.json()["anonymous"], false);
  // A token on the read endpoints is anybody's view; a wrong one is refused.
  EXPECT_EQ(ask("GET", "/api/v1/status", bearer(token)).status(), 200);
  Answer wrong = ask("GET", "/api/v1/status", bearer("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(wrong.status(), 401);
  EXPECT_EQ(wrong.code(), "unknownToken");
  EXPECT_EQ(wrong.http.header("WWW-Authenticate"), "Bearer realm=\"ARDserver\"");
  EXPECT_EQ(ask("GET", "/api/v1/sessions").code(), "loginRequired");

  // Basic: each request logs in; a wrong password is refused like a login.
  const std::string aliceBasic = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";  // alice:secret
  Answer made = ask("POST", "/api/v1/sessions", aliceBasic, R"({"id": "scripted"})");
  EXPECT_EQ(made.status(), 201) << made.dump();
  Answer listed = ask("GET", "/api/v1/sessions", bearer(token));
  ASSERT_EQ(listed.status(), 200) << listed.dump();
  EXPECT_EQ(listed.json()[0]["id"], "scripted");
  Answer badBasic = ask("GET", "/api/v1/sessions", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n");  // alice:wrong
  EXPECT_EQ(badBasic.status(), 401);
  EXPECT_EQ(badBasic.message(), "Invalid password.");
  EXPECT_EQ(ask("GET", "/api/v1/jobs", aliceBasic).status(), 200);

  // Anonymous where anonymousUse allows it (the default): its own session only.
  std::string guest = anonymous();
  Answer guestMe = ask("GET", "/api/v1/visit", bearer(guest));
  EXPECT_EQ(guestMe.json()["user"], "web-127.0.0.1") << guestMe.dump();
  Answer guestSession = ask("POST", "/api/v1/sessions", bearer(guest), R"({"id": "ignored"})");
  ASSERT_EQ(guestSession.status(), 201) << guestSession.dump();
  std::string guestId = guestSession.json()["id"];
  EXPECT_EQ(guestId.size(), 4u) << guestId;
  EXPECT_EQ(ask("PUT", "/api/v1/sessions/" + guestId + "/files/a.txt", bearer(guest), "guest").status(), 201);
  EXPECT_EQ(ask("GET", "/api/v1/sessions/scripted", bearer(guest)).code(), "unknownSession");
  EXPECT_EQ(ask("GET", "/api/v1/sessions", bearer(guest)).json().size(), 1u);

  // Logging out ends the visit: the token is unknown, the anonymous session goes.
  EXPECT_EQ(ask("POST", "/api/v1/logout", bearer(guest)).status(), 200);
  EXPECT_EQ(ask("GET", "/api/v1/visit", bearer(guest)).code(), "unknownToken");
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !std::filesystem::exists(instance().spoolDir() + "/" + guestId) &&
           e2e::runProgram({"/usr/bin/grep", "-rl", "guest", instance().spoolDir()}).output.empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the anonymous session outlived its visit";
}

class ApiWorkWithoutAnonymousUse : public apiwork::ApiWorkTest {
 protected:
  ApiWorkWithoutAnonymousUse() { extraConfig = {"anonymousUse=false"}; }
};

TEST_F(ApiWorkWithoutAnonymousUse, AnonymousWorkIsRefusedWithTheProtocolsText) {
  Answer a = ask("POST", "/api/v1/login", "", R"({"anonymous": true})");
  EXPECT_EQ(a.status(), 403) << a.dump();
  EXPECT_EQ(a.code(), "anonymousNotAllowed");
  EXPECT_EQ(a.message(), "Anonymous use is not permitted.");
  EXPECT_FALSE(login("alice", "secret").empty());
}

TEST_F(ApiWork, AnAudioCdFromWavAndMp3OfAnAnonymousVisit) {
  sim({"insert", "0", "CD-R"});
  std::string work = instance().root() + "/work";
  std::filesystem::create_directories(work);
  std::string wav = e2e::tone(work, "a", 2, {"-r", "44100", "-c", "2", "-b", "16"});
  std::string mp3 = e2e::tone(work, "b.mp3", 2, {"-r", "44100", "-c", "2", "-b", "16"}, "lame");
  std::string guest = anonymous();
  Answer made = ask("POST", "/api/v1/sessions", bearer(guest));
  ASSERT_EQ(made.status(), 201) << made.dump();
  std::string id = made.json()["id"];
  Answer first = ask("POST", "/api/v1/sessions/" + id + "/tracks?type=wav", bearer(guest), wav);
  ASSERT_EQ(first.status(), 201) << first.dump();
  Answer second = ask("POST", "/api/v1/sessions/" + id + "/tracks?type=mp3", bearer(guest), mp3);
  ASSERT_EQ(second.status(), 201) << second.dump();
  EXPECT_EQ(second.json()["track"], 2);
  Answer burn = ask("POST", "/api/v1/sessions/" + id + "/burn", bearer(guest));
  ASSERT_EQ(burn.status(), 202) << burn.dump();
  Json ended = waitForJob(burn.json()["jobId"]);
  EXPECT_EQ(ended["result"], "OK") << ended.dump();

  std::vector<std::vector<std::string>> discs = discTracks();
  ASSERT_EQ(discs.size(), 1u) << simStatus();
  ASSERT_EQ(discs[0].size(), 2u) << ::testing::PrintToString(discs[0]);
  for (const std::string& track : discs[0]) EXPECT_TRUE(contains(track, " audio ")) << track;
  // Burned and ended: the anonymous session is cleaned as a client's is.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = e2e::runProgram({"/usr/bin/find", instance().spoolDir(), "-name", "track*"}).output.empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << e2e::runProgram({"/usr/bin/find", instance().spoolDir()}).output;
}

TEST_F(ApiWork, BadInputGetsAJsonErrorAndTouchesNothing) {
  std::string token = login("alice", "secret");
  ASSERT_EQ(ask("POST", "/api/v1/sessions", bearer(token), R"({"id": "holiday"})").status(), 201);
  ASSERT_EQ(ask("PUT", "/api/v1/sessions/holiday/files/keep.txt", bearer(token), "kept").status(), 201);
  const std::string bobBasic = "Authorization: Basic Ym9iOmJ1aWxkZXI=\r\n";  // bob:builder
  ASSERT_EQ(ask("POST", "/api/v1/sessions", bobBasic, R"({"id": "bobs"})").status(), 201);
  ASSERT_EQ(ask("PUT", "/api/v1/sessions/bobs/files/bob.txt", bobBasic, "bob's").status(), 201);

  const std::string files = "/api/v1/sessions/holiday/files/";
  const std::string alice = bearer(token);
  struct Case {
    const char* what;
    std::string method, uri, headers, body;
    int status;
    const char* code;
    const char* message;       // the protocol's text where it has one
    std::string rawHead = "";  // sent as it is, instead of method, uri, headers and body
    bool endWrite = false;
  } cases[] = {
      {"..", "PUT", files + "../x", alice, "x", 400, "badName", "file name contains /../"},
      {"encoded ..", "PUT", files + "a/%2e%2E/x", alice, "x", 400, "badName", "file name contains /../"},
      {"absolute", "PUT", files + "/etc/passwd", alice, "x", 400, "badName", nullptr},
      {"encoded absolute", "PUT", files + "%2Fetc%2Fpasswd", alice, "x", 400, "badName", nullptr},
      {"empty name", "PUT", files, alice, "x", 400, "badName", "invalid file name"},
      {"long name", "PUT", files + std::string(300, 'n'), alice, "x", 400, "badName", "file name too long"},
      {"control character", "PUT", files + "a%01b", alice, "x", 400, "badName", nullptr},
      {"bad mode", "PUT", files + "m.txt?mode=999", alice, "x", 400, "badParameter", nullptr},
      {"unknown query", "PUT", files + "m.txt?owner=root", alice, "x", 400, "unknownParameter", nullptr},
      {"no length", "", "", "", "", 411, "lengthRequired", nullptr,
       "PUT " + files + "n.txt HTTP/1.0\r\n" + alice + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
      {"far larger than the session", "", "", "", "", 413, "tooLarge", "session to big",
       "PUT " + files + "huge.iso HTTP/1.0\r\n" + alice +
           "Content-Length: 10737418240\r\nExpect: 100-continue\r\n\r\n"},
      {"shorter than its length", "", "", "", "", 400, "incompleteBody", nullptr,
       "PUT " + files + "short.txt HTTP/1.0\r\n" + alice + "Content-Length: 1000\r\n\r\nonly this", true},
      {"short track", "", "", "", "", 400, "incompleteBody", nullptr,
       "POST /api/v1/sessions/holiday/tracks?type=wav HTTP/1.0\r\n" + alice + "Content-Length: 100000\r\n\r\nRIFF",
       true},
      {"unknown track type", "POST", "/api/v1/sessions/holiday/tracks?type=flac", alice, "x", 400, "badParameter",
       nullptr},
      {"another user's session", "PUT", "/api/v1/sessions/bobs/files/x", alice, "x", 404, "unknownSession",
       "no session bobs"},
      {"another user's listing", "GET", "/api/v1/sessions/bobs", alice, "", 404, "unknownSession", "no session bobs"},
      {"another user's removal", "DELETE", "/api/v1/sessions/bobs", alice, "", 404, "unknownSession",
       "no session bobs"},
      {"another user's burn", "POST", "/api/v1/sessions/bobs/burn", alice, "", 404, "unknownSession",
       "no session bobs"},
      {"no such file", "DELETE", files + "nothing.txt", alice, "", 404, "unknownFile", "cannot remove nothing.txt"},
      {"wrong token", "PUT", files + "t.txt", bearer("ffffffffffffffffffffffffffffffff"), "x", 401, "unknownToken",
       nullptr},
      {"no credentials", "PUT", files + "t.txt", "", "x", 401, "loginRequired", nullptr},
      {"too many copies", "POST", "/api/v1/sessions/holiday/burn", alice, R"({"copies": 1000})", 400, "refused",
       "missing or invalid argument"},
      {"unknown option", "POST", "/api/v1/sessions/holiday/burn", alice, R"({"colour": "red"})", 400, "badOption",
       nullptr},
      {"option of a wrong type", "POST", "/api/v1/sessions/holiday/burn", alice, R"({"verify": "yes"})", 400,
       "badOption", nullptr},
      {"not JSON", "POST", "/api/v1/sessions/holiday/burn", alice, "{nonsense", 400, "badBody", nullptr},
      {"online burn", "POST", "/api/v1/sessions/holiday/burn", alice, R"({"offline": false})", 400, "badOption",
       nullptr},
      {"a job number that is none", "POST", "/api/v1/jobs/abc/cancel", alice, "", 400, "badJobId", nullptr},
      {"no such job", "POST", "/api/v1/jobs/999/cancel", alice, "", 404, "unknownJob", "no job 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = c.rawHead.empty() ? ask(c.method, c.uri, c.headers, c.body)
                                 : Answer{webe2e::http(port(), c.rawHead, nullptr, 60000, c.endWrite)};
    EXPECT_EQ(a.status(), c.status) << a.dump();
    EXPECT_EQ(a.code(), c.code) << a.dump();
    if (c.message) {
      EXPECT_EQ(a.message(), c.message);
    }
    EXPECT_TRUE(contains(a.http.head(), "Content-Type: application/json; charset=utf-8\r\n")) << a.http.head();
  }

  // Both sessions hold what they held; nothing landed anywhere else.
  auto pathsOf = [&](const std::string& id, const std::string& credentials) {
    std::vector<std::string> paths;
    Json d = ask("GET", "/api/v1/sessions/" + id, credentials).json();
    for (const Json& e : d["entries"])
      paths.push_back(e["type"].get<std::string>() + " " + e["path"].get<std::string>());
    return paths;
  };
  EXPECT_EQ(pathsOf("holiday", alice), std::vector<std::string>{"file keep.txt"});
  EXPECT_EQ(pathsOf("bobs", bobBasic), std::vector<std::string>{"file bob.txt"});
  e2e::ProgramResult strays = e2e::runProgram({"/usr/bin/find", instance().root(), "-name", "passwd", "-o", "-name",
                                               "x", "-o", "-name", "short.txt", "-o", "-name", "huge.iso", "-o",
                                               "-name", "*.wav"});
  EXPECT_EQ(strays.output, "");
}

TEST_F(ApiWork, AnInterruptedUploadIsResumedByUploadingAgain) {
  std::string token = login("alice", "secret");
  ASSERT_EQ(ask("POST", "/api/v1/sessions", bearer(token), R"({"id": "resume"})").status(), 201);
  ASSERT_EQ(ask("PUT", "/api/v1/sessions/resume/files/one.txt", bearer(token), "first").status(), 201);
  // The network goes after 20 MB of 40: more than one piece has gone on.
  std::string half(20 << 20, 'h');
  Answer broken{webe2e::http(port(),
                             "PUT /api/v1/sessions/resume/files/two.bin HTTP/1.0\r\n" + bearer(token) +
                                 "Content-Length: " + std::to_string(40 << 20) + "\r\n\r\n" + half,
                             nullptr, 60000, true)};
  EXPECT_EQ(broken.status(), 400) << broken.dump();
  EXPECT_EQ(broken.message(), "the body ended after 20971520 of 41943040 bytes: the file was removed");
  Json after = ask("GET", "/api/v1/sessions/resume", bearer(token)).json();
  ASSERT_EQ(after["entries"].size(), 1u) << after.dump();
  EXPECT_EQ(after["sizeBytes"], 1024) << "the broken file still counts";

  std::string whole(40 << 20, 'w');
  Answer again = ask("PUT", "/api/v1/sessions/resume/files/two.bin", bearer(token), whole);
  EXPECT_EQ(again.status(), 201) << again.dump();
  Json done = ask("GET", "/api/v1/sessions/resume", bearer(token)).json();
  ASSERT_EQ(done["entries"].size(), 2u) << done.dump();
  EXPECT_EQ(done["entries"][1]["sizeBytes"], 40 << 20);
}

TEST_F(ApiWork, ABurnOfASessionBeingUploadedOrBurnedIsRefused) {
  std::string token = login("alice", "secret");
  ASSERT_EQ(ask("POST", "/api/v1/sessions", bearer(token), R"({"id": "busy"})").status(), 201);
  ASSERT_EQ(ask("PUT", "/api/v1/sessions/busy/files/a.txt", bearer(token), "a").status(), 201);

  // An upload that has begun and not ended.
  e2e::Connection upload(port(), e2e::Connection::Entry::kRaw);
  ASSERT_TRUE(upload.sendBytes("PUT /api/v1/sessions/busy/files/b.txt HTTP/1.0\r\n" + bearer(token) +
                               "Content-Length: 10\r\n\r\nfive."));
  std::string begun = instance().spoolDir() + "/alice-busy/track001/b.txt";
  for (int i = 0; i < 100 && !std::filesystem::exists(begun); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(begun));
  Answer during = ask("POST", "/api/v1/sessions/busy/burn", bearer(token));
  EXPECT_EQ(during.status(), 409) << during.dump();
  EXPECT_EQ(during.message(), "session busy is being uploaded");
  ASSERT_TRUE(upload.sendBytes("five."));
  std::string answer = upload.readAll();
  EXPECT_TRUE(contains(answer, "HTTP/1.0 201 ")) << answer;

  // No disc in any drive: the job waits for one, and holds the session.
  Answer first = ask("POST", "/api/v1/sessions/busy/burn", bearer(token));
  ASSERT_EQ(first.status(), 202) << first.dump();
  long long job = first.json()["jobId"];
  Answer second = ask("POST", "/api/v1/sessions/busy/burn", bearer(token));
  EXPECT_EQ(second.status(), 409) << second.dump();
  EXPECT_EQ(second.message(), "The session ID is already active.");

  // Another user cannot cancel it; its own visit can.
  std::string bob = login("bob", "builder");
  Answer notYours = ask("POST", "/api/v1/jobs/" + std::to_string(job) + "/cancel", bearer(bob));
  EXPECT_EQ(notYours.status(), 403) << notYours.dump();
  EXPECT_EQ(notYours.message(), "job " + std::to_string(job) + " is not yours");
  Answer cancel = ask("POST", "/api/v1/jobs/" + std::to_string(job) + "/cancel", bearer(token));
  EXPECT_EQ(cancel.status(), 202) << cancel.dump();
  Json ended = waitForJob(job, 60);
  EXPECT_EQ(ended["state"], "cancelled") << ended.dump();
  // Once the job ended, the session can be burned again.
  Answer later;
  for (int i = 0; i < 50; ++i) {
    later = ask("POST", "/api/v1/sessions/busy/burn", bearer(token));
    if (later.status() == 202) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(later.status(), 202) << later.dump();
}

class ApiWorkShortVisits : public apiwork::ApiWorkTest {
 protected:
  ApiWorkShortVisits() { extraConfig = {"idleTimeout=2"}; }
};

TEST_F(ApiWorkShortVisits, TokensExpireAndDoNotOutliveARestart) {
  std::string token = login("alice", "secret");
  Answer me = ask("GET", "/api/v1/visit", bearer(token));
  EXPECT_EQ(me.json()["idleSeconds"], 2) << me.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  Answer expired = ask("GET", "/api/v1/visit", bearer(token));
  EXPECT_EQ(expired.status(), 401) << expired.dump();
  EXPECT_EQ(expired.code(), "unknownToken");

  // An upload longer than the idle time keeps its visit.
  std::string fresh = login("alice", "secret");
  ASSERT_EQ(ask("POST", "/api/v1/sessions", bearer(fresh), R"({"id": "slow"})").status(), 201);
  e2e::Connection upload(port(), e2e::Connection::Entry::kRaw);
  ASSERT_TRUE(upload.sendBytes("PUT /api/v1/sessions/slow/files/s.txt HTTP/1.0\r\n" + bearer(fresh) +
                               "Content-Length: 4\r\n\r\na"));
  for (const char* part : {"b", "c", "d"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(upload.sendBytes(part));
  }
  EXPECT_TRUE(contains(upload.readAll(), "HTTP/1.0 201 "));
  EXPECT_EQ(ask("GET", "/api/v1/visit", bearer(fresh)).status(), 200);
  instance().stop();
  ASSERT_TRUE(instance().start()) << instance().startError();
  Answer restarted = ask("GET", "/api/v1/visit", bearer(fresh));
  EXPECT_EQ(restarted.status(), 401) << restarted.dump();
  EXPECT_EQ(restarted.code(), "unknownToken");
  EXPECT_FALSE(contains(instance().log(), token)) << "a token was logged";
  EXPECT_FALSE(contains(instance().log(), fresh)) << "a token was logged";
  EXPECT_FALSE(contains(instance().log(), "secret")) << "a password was logged";
}

class ApiWorkOneConnection : public apiwork::ApiWorkTest {
 protected:
  ApiWorkOneConnection() { extraConfig = {"maxOpenConnections=1"}; }
};

TEST_F(ApiWorkOneConnection, AVisitCountsAsAConnection) {
  std::string first = login("alice", "secret");
  Answer second = ask("POST", "/api/v1/login", "", R"({"user": "bob", "password": "builder"})");
  EXPECT_EQ(second.status(), 503) << second.dump();
  EXPECT_EQ(second.code(), "tooManyConnections");
  EXPECT_EQ(second.message(), "1 users (the maximum) are already connected");
  // The first visit goes on; once it has ended, there is room again.
  EXPECT_EQ(ask("GET", "/api/v1/visit", bearer(first)).status(), 200);
  EXPECT_EQ(ask("POST", "/api/v1/logout", bearer(first)).status(), 200);
  Answer later;
  for (int i = 0; i < 50; ++i) {
    later = ask("POST", "/api/v1/login", "", R"({"user": "bob", "password": "builder"})");
    if (later.status() == 201) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(later.status(), 201) << later.dump();
}
