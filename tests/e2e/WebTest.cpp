// The web server of an installed daemon over real loopback HTTP: pages,
// refused paths, HEAD, configuration posts, the Java Web Start arguments,
// the protocol entry and the status port.
#include <chrono>
#include <fstream>
#include <sstream>

#include "Harness.h"
#include "TestFiles.h"
#include "WebSupport.h"

namespace {

using webe2e::contains;
using webe2e::HttpAnswer;

using testsupport::readFile;

class WebTest : public e2e::InstanceTest {
 protected:
  // Changes start from the base class's options, so a derived fixture can add its own the same
  // way, as StatusPortTest does.
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = InstanceTest::options();
    o.lab = false;
    // ConfigurationPosts has to send exactly this password for its change to be taken.
    o.adminPassword = "Sesame7";
    return o;
  }
  int port() { return instance().port(); }
};

}  // namespace

TEST_F(WebTest, PagesOverLoopback) {
  HttpAnswer index = webe2e::get(port(), "/");
  EXPECT_EQ(index.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_EQ(index.header("Connection"), "close");
  EXPECT_EQ(index.header("Server"), "ARDserver/2.6.5b");
  // The announced length must equal the bytes received; a missing header fails the comparison as
  // well.
  EXPECT_EQ(index.header("Content-Length"), std::to_string(index.body().size()));
  EXPECT_TRUE(contains(index.body(), "ardburn --host 127.0.0.1 --port " + std::to_string(port()))) << index.body();

  // The interval must come back twice, as the refresh delay and in the target URL. Without the
  // second, the reloaded page would be asked for without its 30 seconds.
  HttpAnswer status = webe2e::get(port(), "/status.html?interval=30");
  EXPECT_TRUE(contains(status.body(), "<meta http-equiv=\"Refresh\" content=\"30; url=http://127.0.0.1:" +
                                          std::to_string(port()) + "/status.html?interval=30\">"))
      << status.body();
  // German carries the higher weight here: de-DE counts as 1 and de as 0.9, against 0.5 for en.
  HttpAnswer german = webe2e::get(port(), "/status.html", "Accept-Language: de-DE,de;q=0.9,en;q=0.5\r\n");
  EXPECT_TRUE(contains(german.body(), "Letzte Sitzungen")) << german.body();
  EXPECT_TRUE(contains(german.body(), "<html lang=\"de\">"));

  HttpAnswer logo = webe2e::get(port(), "/penguin.png");
  EXPECT_EQ(logo.header("Content-Type"), "image/png");
  // A PNG file starts with one non-text byte, so the letters sit at positions 1 to 3.
  EXPECT_EQ(logo.body().substr(1, 3), "PNG");
  // The logged size must be the announced one. If the header is missing, the question mark stands
  // in for the number and the expected line is not a normal log entry.
  EXPECT_TRUE(
      instance().waitForLog("\"GET /penguin.png HTTP/1.0\" 200 " + logo.header("Content-Length").value_or("?")));
}

TEST_F(WebTest, PathsOutsideTheWebDirectoryAreNotFound) {
  // The spellings differ on purpose: plain dots, percent-coded dots in both letter cases, coded
  // slashes, and a path without its leading slash.
  const char* uris[] = {"/../etc/passwd", "/%2e%2e/%2E%2E/etc/passwd", "/config/..%2f..%2fetc/passwd", "index.html"};
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    HttpAnswer a = webe2e::get(port(), uri);
    EXPECT_EQ(a.statusLine(), "HTTP/1.0 404 Not Found");
    // Checked apart from the status, because a 404 answer could still carry the file's content.
    EXPECT_FALSE(contains(a.body(), "root:"));
  }
}

TEST_F(WebTest, HeadGivesTheHeadersOnly) {
  HttpAnswer full = webe2e::get(port(), "/index.html");
  HttpAnswer head = webe2e::http(port(),
                                 "HEAD /index.html HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n");
  // Comparing the whole raw answer proves two things: the headers are those of the GET,
  // Content-Length included, and no body byte follows them.
  EXPECT_EQ(head.raw, full.head());
}

TEST_F(WebTest, ConfigurationPosts) {
  std::string before = readFile(instance().configFile());
  // The later checks mean something only if the level starts at 5. The newline in the pattern
  // keeps a value such as 50 from matching.
  ASSERT_TRUE(contains(before, "logLevel=5\n"));
  HttpAnswer wrong = webe2e::post(port(), "/config/general.html", "logLevel=4&password=Guess&submit=save");
  // A refused password still gives status 200; only the page text and the unchanged file show the
  // refusal.
  EXPECT_EQ(wrong.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(contains(wrong.body(), "Invalid password")) << wrong.body();
  EXPECT_EQ(readFile(instance().configFile()), before);

  HttpAnswer right = webe2e::post(port(), "/config/general.html", "logLevel=4&password=Sesame7&submit=save");
  EXPECT_FALSE(contains(right.body(), "Invalid password"));
  EXPECT_FALSE(contains(right.body(), "Sesame7"));
  std::string after = readFile(instance().configFile());
  EXPECT_TRUE(contains(after, "logLevel=4\n")) << after;
  // The old line must be gone, which rules out a save that merely appends a second logLevel.
  EXPECT_FALSE(contains(after, "logLevel=5"));
  EXPECT_TRUE(instance().waitForLog("Config::reload() started"));

  // Even with the right password, a post to a page outside the configuration is refused, and the
  // level stays at 4 instead of becoming 1.
  HttpAnswer outside = webe2e::post(port(), "/status.html", "logLevel=1&password=Sesame7");
  EXPECT_EQ(outside.statusLine(), "HTTP/1.0 501 Not Implemented");
  EXPECT_TRUE(contains(readFile(instance().configFile()), "logLevel=4\n"));
}

TEST_F(WebTest, ProtocolEntryGreetsAtOnce) {
  // The clock starts before connecting, so the three seconds cover the connection as well as the
  // greeting.
  auto start = std::chrono::steady_clock::now();
  auto c = instance().connect(e2e::Connection::Entry::kArdp);
  e2e::Reply hello = c->greeting(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // This has to be an ASSERT, since front() on an empty list is undefined.
  ASSERT_FALSE(hello.lines.empty()) << hello.dump();
  EXPECT_EQ(hello.lines.front(), "INFO ARDserver Pro 2.6.5b");
  // Without drives the configuration is in error, and the greeting says so.
  EXPECT_TRUE(hello.ok() || contains(hello.final, "ERR Server Configuration Error - see http://")) << hello.dump();
}

TEST_F(WebTest, JnlpArgumentsReachOnlyTheClientThatSentThem) {
  // The query is cut at each ampersand into three arguments, and the angle brackets of the last
  // must arrive escaped.
  HttpAnswer link = webe2e::get(port(), "/lumora/lumora.jnlp?-user&alice&x<y>");
  EXPECT_EQ(link.header("Content-Type"), "application/x-java-jnlp-file");
  std::string args = "<argument>-user</argument>\n\t\t<argument>alice</argument>\n\t\t<argument>x&lt;y&gt;</argument>";
  EXPECT_TRUE(contains(link.body(), args + "\n\t\t<argument>-server</argument>")) << link.body();
  // This request has no query, so the arguments can only come from what the server kept of the
  // first one; the order of the two matters.
  EXPECT_TRUE(contains(webe2e::get(port(), "/lumora/lumora.jnlp").body(), args));
  // Another loopback address plays the second client, which gets a working page without the first
  // one's arguments.
  HttpAnswer other = webe2e::get(port(), "/lumora/lumora.jnlp", "", "127.0.0.2");
  EXPECT_EQ(other.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_FALSE(contains(other.body(), "alice"));
  EXPECT_TRUE(contains(other.body(), "<argument>-server</argument>"));
}

class StatusPortTest : public WebTest {
 protected:
  e2e::InstanceOptions options() override {
    e2e::InstanceOptions o = WebTest::options();
    // The port is chosen while the options are built, so the configuration and the test body use
    // the same number.
    statusPort_ = e2e::freeLoopbackPort();
    o.config.push_back("statusPortNo=" + std::to_string(statusPort_));
    return o;
  }
  int statusPort_ = 0;
};

TEST_F(StatusPortTest, RedirectsToTheMainPort) {
  HttpAnswer a;
  // The status port may answer later than the main one. An empty answer is tried again up to 50
  // times with pauses of 100 ms, about five seconds; if none comes, the status line check fails.
  for (int i = 0; i < 50 && a.raw.empty(); ++i) {
    a = webe2e::http(statusPort_, "GET /status.html HTTP/1.0\r\nHost: burner.example\r\n\r\n");
    if (a.raw.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(a.statusLine(), "HTTP/1.0 301 Moved Permanently");
  // The host is taken from the request's Host header and the port is the main one; the requested
  // path is not carried over.
  EXPECT_EQ(a.header("Location"), "http://burner.example:" + std::to_string(port()));
}
