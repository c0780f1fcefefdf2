// The web API through the web server: routes, errors with their statuses,
// the administrator, what is never shown, and /metrics.
#include "web/Api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "WebFixture.h"
#include "queues/DriveInventory.h"
#include "queues/JobRegistry.h"
#include "queues/WriterProgress.h"
#include "queues/WriterTable.h"
#include "status/Status.h"

using webtest::Answer;
using webtest::contains;
using webtest::exchange;

namespace {

using Json = nlohmann::json;

// The configuration pages' password of the fixture, as HTTP Basic sends it.
constexpr const char* kAdmin = "Authorization: Basic YWRtaW46UmlnaHQx\r\n";  // admin:Right1

// Gives each test a server with two drives, a writer at index 0 and a drive that only reads at
// index 1. jobs(), inventory() and status() are emptied before and after every test, so none sees
// the records of another.
class Api : public webtest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    HTTPServer::setReadTimeout(15);
    jobs().reset();
    inventory().clear();
    status().clear();
    Writer a;
    a.displayName = "ARDSIM DVD-RW 1.0";
    // The text ends in a separator; StatusHasEveryPartOfTheStatusPage expects two list entries
    // from it, not an empty third.
    a.capabilities = "CD-R, CD-RW, ";
    a.rawDevice = "/dev/sr0";
    a.speed[kCDR] = 24;
    Writer reader;
    reader.displayName = "ARDSIM DVD-ROM";
    // This device lies below the test's tree while the other is a plain /dev path, so both forms
    // are covered when a test looks for paths in the answers.
    reader.rawDevice = path("lab/dev/sr1");
    // Only a reading speed is set, and the API then reports the drive with writer false and
    // nothing in writes.
    reader.speed[kCD] = 48;
    config().setWriters({a, reader});
  }
  void TearDown() override {
    webtest::freeWriters();
    config().setWriters({});
    jobs().reset();
    inventory().clear();
    status().clear();
    Installation::TearDown();
  }
  // headers holds complete lines, each with its own "\r\n"; the blank line that ends the head is
  // added here.
  static Answer ask(const std::string& method, const std::string& uri, const std::string& headers = "") {
    return exchange(method + " " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  // The last argument turns exceptions off: a body that is not JSON becomes a discarded value,
  // which a test can check with is_discarded().
  static Json json(const Answer& a) { return Json::parse(a.body(), nullptr, false); }
  static std::string header(const Answer& a, const std::string& name) {
    std::string head = a.head();
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    // Steps over the line end, the name and ": ". For Allow that is 5 + 4 = 9 characters.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

}  // namespace

// A malformed id is a 400 and a well-formed but unknown one a 404: "1e3" and the 13-digit number
// are refused as bad, 17 is merely not found. "%31%37" gets the same answer as 17, so the path is
// decoded before the id is read. Rows without a code expect success.
TEST_F(Api, BadInputGetsAJsonErrorWithItsStatus) {
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* code;
    const char* allow;  // the Allow header a 405 names
  } cases[] = {
      {"GET", "/api/v1/jobs/abc", 400, "badJobId", nullptr},
      {"GET", "/api/v1/jobs/0", 400, "badJobId", nullptr},
      {"GET", "/api/v1/jobs/-3", 400, "badJobId", nullptr},
      {"GET", "/api/v1/jobs/1e3", 400, "badJobId", nullptr},
      {"GET", "/api/v1/jobs/99999999999999999999999999999999", 400, "badJobId", nullptr},
      {"GET", "/api/v1/jobs/1000000000000", 400, "badJobId", nullptr},
      {"GET", "/api/v1/jobs/17", 404, "unknownJob", nullptr},
      {"GET", "/api/v1/jobs/%31%37", 404, "unknownJob", nullptr},
      {"GET", "/api/v1/jobs/17/x", 404, "notFound", nullptr},
      {"GET", "/api/v1/nothing", 404, "notFound", nullptr},
      {"GET", "/api/v2/status", 404, "notFound", nullptr},
      {"GET", "/api/v1/../../etc/passwd", 404, "notFound", nullptr},
      {"GET", "/api", 404, "notFound", nullptr},
      {"POST", "/api/v1/status", 405, "methodNotAllowed", "GET, HEAD"},
      {"DELETE", "/api/v1/jobs/1", 405, "methodNotAllowed", "GET, HEAD"},
      {"PUT", "/api/v1/drives", 405, "methodNotAllowed", "GET, HEAD"},
      {"OPTIONS", "/metrics", 405, "methodNotAllowed", "GET, HEAD"},
      {"GET", "/api/v1/drives/inspect", 405, "methodNotAllowed", "POST"},
      {"GET", "/api/v1/status?x=1", 400, "unknownParameter", nullptr},
      {"GET", "/api/v1/status?", 200, nullptr, nullptr},
      {"GET", "/api/v1/jobs?&&=&", 400, "unknownParameter", nullptr},
      {"GET", "/api/v1/history?limit=0", 400, "badParameter", nullptr},
      {"GET", "/api/v1/history?limit=101", 400, "badParameter", nullptr},
      {"GET", "/api/v1/history?limit=-1", 400, "badParameter", nullptr},
      {"GET", "/api/v1/history?limit=%00", 400, "badParameter", nullptr},
      {"GET", "/api/v1/history?limit=99999999999999999999", 400, "badParameter", nullptr},
      {"GET", "/api/v1/history?limit=5", 200, nullptr, nullptr},
      {"POST", "/api/v1/drives/inspect?drive=9", 404, "unknownDrive", nullptr},
      {"POST", "/api/v1/drives/inspect?drive=x", 400, "badParameter", nullptr},
      {"GET", "/api/v1/status", 401, "unauthorized", nullptr},  // with a wrong password, below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    // The same path answers 200 without credentials in another row, so the 401 comes from the
    // wrong password alone: bad credentials are not treated as none.
    bool wrongPassword = c.status == 401;
    Answer a = ask(c.method, c.uri, wrongPassword ? "Authorization: Basic YWRtaW46d3Jvbmc=\r\n" : "");
    EXPECT_TRUE(a.statusLine().starts_with("HTTP/1.0 " + std::to_string(c.status) + " ")) << a.raw;
    EXPECT_TRUE(contains(a.head(), "Content-Type: application/json; charset=utf-8\r\n")) << a.head();
    Json body = json(a);
    // Stops here when the body is not JSON, because the lookups below need a parsed object.
    ASSERT_FALSE(body.is_discarded()) << a.body();
    // A successful row is checked for its status, its content type and a body that parses, not for
    // what the body says.
    if (c.code) {
      EXPECT_EQ(body["error"]["status"], c.status);
      EXPECT_EQ(body["error"]["code"], c.code);
      EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
    }
    if (c.allow) {
      EXPECT_EQ(header(a, "Allow"), c.allow);
    }
    if (wrongPassword) {
      EXPECT_EQ(header(a, "WWW-Authenticate"), "Basic realm=\"ARDserver\"");
    }
  }
}

// The length comes from a separate GET, so the test needs a resource whose body keeps its size
// between the two requests.
TEST_F(Api, HeadGivesTheHeadOfGet) {
  Answer got = ask("GET", "/api/v1/statistics");
  Answer head = ask("HEAD", "/api/v1/statistics");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(got.body().size()));
  EXPECT_EQ(header(head, "Content-Type"), "application/json; charset=utf-8");
}

// Follows the same route through three sources: a job still active, one that ended while the
// server ran, and one known only from the history. The source field tells the last two apart.
TEST_F(Api, JobsAreFoundWhileTheyRunAndAfterTheyEnded) {
  JobRecord job;
  job.kind = JobKind::kBlank;
  job.connectionNo = 3;
  job.user = "alice";
  long long id = jobs().accept(job);
  Json running = json(ask("GET", "/api/v1/jobs/" + std::to_string(id)));
  EXPECT_EQ(running["state"], "queued");
  EXPECT_EQ(running["kind"], "blank");
  EXPECT_EQ(running["user"], "alice");
  EXPECT_TRUE(running["endedAt"].is_null());
  // The result text decides the state: this one makes the job failed and is passed on unchanged.
  jobs().finish(id, "reservation timeout");
  Json ended = json(ask("GET", "/api/v1/jobs/" + std::to_string(id)));
  EXPECT_EQ(ended["state"], "failed");
  EXPECT_EQ(ended["result"], "reservation timeout");
  EXPECT_EQ(ended["source"], "server");
  Json list = json(ask("GET", "/api/v1/jobs"));
  // finish() moves the job from one list to the other, so it must not show up in both.
  EXPECT_EQ(list["active"].size(), 0u);
  ASSERT_EQ(list["ended"].size(), 1u);
  EXPECT_EQ(list["ended"][0]["id"], id);

  // After a restart only the history knows a job.
  jobs().reset();
  // Adds a history entry for job 41. Its date and time, given as two texts, come back joined as
  // 2024-03-15T09:05:00, and the result "OK" becomes the state done.
  status().addSession("20240315", " 09:05:00", "pc@10.0.0.1", 2048, "OK", 41, "SD");
  Json old = json(ask("GET", "/api/v1/jobs/41"));
  EXPECT_EQ(old["source"], "history");
  EXPECT_EQ(old["state"], "done");
  EXPECT_EQ(old["kind"], "burn");
  EXPECT_EQ(old["endedAt"], "2024-03-15T09:05:00");
  // The field is there but null, so a client can tell "not known" from a number.
  EXPECT_TRUE(old["copies"].is_null());
}

// Everybody may learn that a disc has a user id, but only the administrator gets its value. Both
// addresses are tried because the status contains the drives as well.
TEST_F(Api, TheUserIdOnADiscIsForTheAdministratorOnly) {
  MediumRecord m;
  m.present = true;
  m.kind = "CD-R";
  m.status = "appendable";
  m.hasUserId = true;
  m.userId = "secret-key";
  m.seenAt = 1;
  inventory().record(0, m);
  for (const char* uri : {"/api/v1/drives", "/api/v1/status"}) {
    SCOPED_TRACE(uri);
    Answer anybody = ask("GET", uri);
    // Searches the whole body for the value, so it would be found under any key.
    EXPECT_FALSE(contains(anybody.body(), "secret-key"));
    EXPECT_TRUE(contains(anybody.body(), "\"hasUserId\":true")) << anybody.body();
    Answer admin = ask("GET", uri, kAdmin);
    EXPECT_TRUE(admin.statusLine().starts_with("HTTP/1.0 200")) << admin.raw;
    EXPECT_TRUE(contains(admin.body(), "\"userId\":\"secret-key\"")) << admin.body();
  }
}

// With requireTLSForPasswords on, it is the credentials that get a request in clear refused: the
// same request without them is answered. The message names the port from tlsPortNo, or says that
// there is none.
TEST_F(Api, CredentialsInClearAreRefusedWhileTLSIsRequired) {
  tlstest::Certificate certificate;
  const std::string request = "GET /api/v1/drives HTTP/1.0\r\n" + std::string(kAdmin) + "\r\n";
  struct Case {
    const char* name;
    std::string config;
    bool encrypted;
    bool credentials;
    const char* refusal;  // the 403 message; empty: answered
  } cases[] = {
      {"required, in clear", "logLevel=2\nrequireTLSForPasswords=on\ntlsPortNo=12412\n", false, true,
       "passwords only over TLS, on port 12412"},
      {"required, no TLS port", "logLevel=2\nrequireTLSForPasswords=on\n", false, true,
       "passwords only over TLS, and this server has no TLS port"},
      {"required, in clear, anybody", "logLevel=2\nrequireTLSForPasswords=on\ntlsPortNo=12412\n", false, false, ""},
      {"required, encrypted", "logLevel=2\nrequireTLSForPasswords=on\ntlsPortNo=12412\n", true, true, ""},
      {"not required, in clear", "logLevel=2\ntlsPortNo=12412\n", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads its whole configuration anew, so its settings do not depend on the order of
    // the table.
    load(c.config);
    // Cases without credentials send the same request line, so the Authorization header is the
    // only difference.
    std::string sent = c.credentials ? request : "GET /api/v1/drives HTTP/1.0\r\n\r\n";
    Answer a = c.encrypted ? webtest::tlsExchange(sent, certificate.context()) : exchange(sent);
    if (*c.refusal) {
      EXPECT_EQ(a.statusLine(), "HTTP/1.0 403 Forbidden") << a.raw << a.error;
      Json e = json(a);
      EXPECT_EQ(e["error"]["code"], "tlsRequired");
      EXPECT_EQ(e["error"]["message"], c.refusal);
    } else {
      EXPECT_TRUE(a.statusLine().starts_with("HTTP/1.0 200")) << a.raw << a.error;
      // The drives come as an array while an error is an object, so this also tells the two kinds
      // of answer apart.
      EXPECT_TRUE(json(a).is_array()) << a.body();
    }
  }
  EXPECT_TRUE(contains(log(), "api /api/v1/drives: credentials refused: not encrypted"));

  // A visit's password in the body, and an account's Basic credentials on
  // the working half: the same refusal, before anything is checked.
  load("logLevel=2\nrequireTLSForPasswords=on\ntlsPortNo=12412\n");
  // The table's last case left the requirement off; the load() above switches it on again for
  // these two requests.
  const std::string body = R"({"user":"joe","password":"typed-in-clear"})";
  for (const std::string& sent :
       std::vector<std::string>{"POST /api/v1/login HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                "GET /api/v1/sessions HTTP/1.0\r\nAuthorization: Basic am9lOnNlY3JldA==\r\n\r\n"}) {
    SCOPED_TRACE(sent.substr(0, sent.find('\r')));
    Answer a = exchange(sent);
    EXPECT_EQ(a.statusLine(), "HTTP/1.0 403 Forbidden") << a.raw << a.error;
    EXPECT_EQ(json(a)["error"]["message"], "passwords only over TLS, on port 12412") << a.body();
  }
}

// Plants paths in the places where they could slip out, a session's result, a job's result and the
// drives' devices, and then searches the complete answers for them.
TEST_F(Api, NoPasswordOrServerPathIsShown) {
  writerTable().at(0).state = kWriting;
  writerTable().at(0).percent = 40;
  // Tools quote devices and files in their failures.
  status().addSession("20240315", " 09:05:00", "pc@10.0.0.1", 2048,
                      String("Cannot open '/dev/sr0'. (" + path("conf/config") + ")"), 3, "S");
  JobRecord job;
  job.connectionNo = 2;
  // accept() returns the new job's id, which finish() takes at once, so the job goes straight to
  // the ended ones.
  jobs().finish(jobs().accept(job), "cannot read " + path("log/x") + ": gone");
  for (const char* uri :
       {"/api/v1/status", "/api/v1/drives", "/api/v1/jobs", "/api/v1/history", "/api/v1/statistics", "/metrics"}) {
    SCOPED_TRACE(uri);
    // Asked as the administrator, who sees the most: even these answers must not contain the
    // password or a folder of the server.
    std::string body = ask("GET", uri, kAdmin).body();
    EXPECT_FALSE(contains(body, kPassword));
    EXPECT_FALSE(contains(body, "/dev/"));
    EXPECT_FALSE(contains(body, path("lab")));
    EXPECT_FALSE(contains(body, path("conf")));
    EXPECT_FALSE(contains(body, path("log")));
  }
  Json history = json(ask("GET", "/api/v1/history"));
  // A path is cut down to its last part and the text around it stays: "/dev/sr0" becomes "sr0" and
  // the full path of conf/config becomes "config".
  EXPECT_EQ(history[0]["result"], "Cannot open 'sr0'. (config)");
  EXPECT_EQ(json(ask("GET", "/api/v1/jobs"))["ended"][0]["result"], "cannot read x: gone");
  Json drives = json(ask("GET", "/api/v1/drives"));
  EXPECT_EQ(drives[0]["device"], "sr0");
  // Device names are shortened in the same way, whether they lie in /dev or below the test's tree.
  EXPECT_EQ(drives[1]["device"], "sr1");
}

TEST_F(Api, StatusHasEveryPartOfTheStatusPage) {
  // A snapshot: the later checks on s still see the drive as it was before its state is changed
  // further down.
  Json s = json(ask("GET", "/api/v1/status"));
  for (const char* key : {"server", "drivesTitle", "drives", "queue", "heldUploads", "connections", "store",
                          "statistics", "history", "configuration"})
    EXPECT_TRUE(s.contains(key)) << key;
  // The list has a drive that only reads.
  EXPECT_EQ(s["drivesTitle"], "Drives");
  EXPECT_EQ(s["drives"][1]["writer"], false);
  EXPECT_EQ(s["drives"][1]["writes"].size(), 0u);
  // The drive's own list, as the page's "Writes" column shows it.
  EXPECT_EQ(s["drives"][0]["capabilities"], Json::array({"CD-R", "CD-RW"}));
  // A drive without capabilities gives an empty array, not null or an array with an empty text.
  EXPECT_EQ(s["drives"][1]["capabilities"], Json::array());
  EXPECT_EQ(json(ask("GET", "/api/v1/drives"))[0]["capabilities"], s["drives"][0]["capabilities"]);
  EXPECT_TRUE(s["drives"][0]["stalled"].is_null());
  writerTable().at(0).state = kWriting;
  // The drive is now writing with no progress on record, which turns stalled from null into true.
  writerprogress::forget(0);
  EXPECT_EQ(json(ask("GET", "/api/v1/drives"))[0]["stalled"], true);
  EXPECT_EQ(s["heldUploads"]["held"], false);
  // Checks the length only: 25 characters fit a time with seconds and a zone offset, such as
  // 2024-03-15T09:05:00+01:00.
  EXPECT_TRUE(s["server"]["time"].get<std::string>().size() == 25) << s["server"];
}

// Reads the page line by line as a HELP line, a TYPE line or a sample, then looks for a few exact
// samples from the writing drive and the cancelled job.
TEST_F(Api, MetricsFollowTheExpositionFormat) {
  writerTable().at(0).state = kWriting;
  writerTable().at(0).percent = 40;
  JobRecord job;
  job.connectionNo = 4;
  jobs().finish(jobs().accept(job), "waiting for writer cancelled");
  Answer a = ask("GET", "/metrics");
  EXPECT_TRUE(a.statusLine().starts_with("HTTP/1.0 200")) << a.raw;
  EXPECT_EQ(header(a, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string text = a.body();
  // Stricter than the format itself: names of small letters and underscores, label values without
  // quotes or backslashes, whole numbers and no time stamps. A new metric with a digit in its name
  // or a fraction as its value fails here.
  static const std::regex sample(R"(^([a-z_]+)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? -?[0-9]+$)");
  static const std::regex help(R"(^# HELP ([a-z_]+) .+$)");
  static const std::regex type(R"(^# TYPE ([a-z_]+) (counter|gauge)$)");
  std::string family;
  std::istringstream lines(text);
  int samples = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      // HELP opens a family; the TYPE line and the samples after it must carry the same name until
      // the next HELP.
      family = m[1];
      continue;
    }
    if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1].str(), family);
      continue;
    }
    // Anything else, a blank line included, ends the test here.
    ASSERT_TRUE(std::regex_match(line, m, sample));
    EXPECT_EQ(m[1].str(), family);  // every sample follows its HELP and TYPE
    ++samples;
  }
  // Without a minimum, an empty page would pass the loop above.
  EXPECT_GT(samples, 20);
  // Drives are numbered from 1 here, so index 0 of the writer table is drive "1". The current
  // state has the value 1, and the state free is still listed, with 0.
  EXPECT_TRUE(contains(text, "ardserver_drive_state{drive=\"1\",name=\"ARDSIM DVD-RW 1.0\",state=\"writing\"} 1\n"));
  EXPECT_TRUE(contains(text, "ardserver_drive_state{drive=\"1\",name=\"ARDSIM DVD-RW 1.0\",state=\"free\"} 0\n"));
  // The label is a category, not the job's text: "waiting for writer cancelled" is counted under
  // cancelled.
  EXPECT_TRUE(contains(text, "ardserver_jobs_ended_total{result=\"cancelled\"} 1\n"));
  EXPECT_TRUE(contains(text, "ardserver_drive_progress_percent{drive=\"1\"} 40\n"));
}

// Covers both lengths of padding and none: the results "a", "ab" and "abc" need two, one and no
// "=". A "=" in the middle is refused, blanks are skipped, and the scheme's name may be in small
// letters. The text is returned without a demand for a colon.
TEST(ApiCredentials, BasicIsDecodedAndAnythingElseIsRefused) {
  struct Case {
    const char* header;
    const char* credentials;  // nullptr: refused
  } cases[] = {
      {"Basic YWRtaW46UmlnaHQx", "admin:Right1"},
      {"basic YWRtaW46UmlnaHQx", "admin:Right1"},
      {"Basic YQ==", "a"},
      {"Basic YWI=", "ab"},
      {"Basic YWJj", "abc"},
      {"Basic ", ""},
      {"Basic YW Jj", "abc"},  // the parser joins a long value's words with blanks
      {"Basic YW=J", nullptr},
      {"Basic ***", nullptr},
      {"Bearer YWJj", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::optional<std::string> got = api::basicCredentials(c.header);
    // A null pointer means refused, while an empty text means accepted with nothing in it, as for
    // "Basic " alone.
    if (!c.credentials) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // Has to stop the test, since reading an empty optional in the next line is undefined.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.credentials);
  }
}

// The name must start the path and end at a boundary: "/api/" and "/metrics?x" belong to the API,
// "/apiary.html", "/metricsx" and "/config/api/x" do not. "/api" alone belongs to it as well and
// gets its JSON 404.
TEST(ApiPaths, OnlyTheApiAndMetricsAreAnswered) {
  struct Case {
    const char* uri;
    bool api;
  } cases[] = {{"/api/v1/status", true}, {"/api", true},       {"/api/", true},
               {"/metrics", true},       {"/metrics?x", true}, {"/apiary.html", false},
               {"/status.html", false},  {"/metricsx", false}, {"/config/api/x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(api::isApiPath(c.uri), c.api);
  }
}
