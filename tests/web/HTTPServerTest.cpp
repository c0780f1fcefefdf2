/*
 * Sends complete requests to the web server and checks the answer together with its side effects:
 * the configuration file, the password file, the log and the error level. A test sets up files and
 * configuration, calls exchange() or tlsExchange(), and looks at the returned Answer, which holds
 * either the raw reply or the text of the exception. The pages are tiny templates written by the
 * fixture, so that each marker can be followed to its replacement. Read timeout, TLS settings, log
 * and page counter are shared by the whole process, so tests set or reset them where they depend
 * on them.
 */
#include "web/HTTPServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "WebFixture.h"
#include "config/ConfigEditor.h"
#include "config/TLSSettings.h"

using webtest::Answer;
using webtest::contains;
using webtest::exchange;
using webtest::get;

namespace {

// Writes a small web directory before each test. The pages hold only the markers the tests ask
// about, so a change to a template here usually means a change to expected bodies further down.
class WebServer : public webtest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    // The timeout is static and outlives a test, so it is set both here and in TearDown(), in case
    // a test leaves a short one behind.
    HTTPServer::setReadTimeout(15);
    web("index.html", "<html><head><title>t</title></head><body>index @PORT@ @SERVER@</body></html>");
    web("index_de.html", "<html><body>index de</body></html>");
    web("head", "<head><meta charset=\"utf-8\">");
    web("header", "<body><div id=header></div>");
    web("footer", "<div id=footer></div></body>");
    web("status.html", "<html><head></head><body>status @STATUSNO@ <!-- writers --> <!-- sessions --></body></html>");
    web("messages", "Solve = Solve it\ncolorTableCellBackground = #fff\ncolorTableHeaderBackground = #eee\n");
    web("messages_de", "Solve = Beheben\n");
    web("penguin.png", "PNGDATA");
    web("notes/readme", "plain text");
    web("x.jnlp", "<jnlp><argument>-server</argument></jnlp>");
    web("config/menu", "<nav>menu</nav>");
    // This part is itself pulled into the form pages by their writeBox marker, so its own markers
    // have to be replaced after it has been inserted.
    web("config/writeBox",
        "<input type=password name=password value=\"@password@\"> <!-- passwordError --> <!-- tlsNotice -->");
    web("config/general.html",
        "<html><body><form method=post><!-- menu --><input name=logLevel value=\"@logLevel@\"><!-- logLevelError -->"
        "<!-- simulation --><!-- writeBox --></form></body></html>");
    web("config/support.html", "<html><body>support <!-- log --> <!-- writeBox --></body></html>");
    web("support.html", "<html><body>top support <!-- menu --> <!-- writeBox --></body></html>");
    web("config/error/help.html", "<html><body>help <!-- firstErrorHelp --></body></html>");
  }
  void TearDown() override {
    HTTPServer::setReadTimeout(15);
    Installation::TearDown();
  }
  std::string configFileText() { return webtest::readFile(configFile()); }
  // Derives the length from the body, so these posts are always complete. Tests for short or
  // oversized bodies write their requests by hand.
  std::string post(const std::string& uri, const std::string& body) {
    return "POST " + uri + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

}  // namespace

TEST_F(WebServer, ServesPagesWithTheirCommonParts) {
  Answer a = exchange(get("/", "Host: example.org:8080\r\n"));
  EXPECT_EQ(a.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(contains(a.head(), "Content-Type: text/html\r\n"));
  // The length must be that of the finished page, after all replacements, not that of the template
  // file.
  EXPECT_TRUE(contains(a.head(), "Content-Length: " + std::to_string(a.body().size()) + "\r\n"));
  // The head file takes the place of the opening head tag, the header file that of the opening
  // body tag and the footer that of the closing one. The server name is the Host header without
  // its port, while the port 12411 is not the 8080 sent there.
  EXPECT_EQ(a.body(),
            "<html><head><meta charset=\"utf-8\"><title>t</title></head><body><div id=header></div>index 12411 "
            "example.org<div id=footer></div></body></html>");
}

TEST_F(WebServer, UrisThatAreRefused) {
  // Covers parent directories in plain and percent-encoded form, in either letter case and in the
  // middle of a path, also a path without a leading slash. All get the same answer as a file that
  // does not exist, so the reply does not tell them apart.
  const char* uris[] = {"/../etc/passwd", "index.html", "/%2e%2e/etc/passwd",
                        "/x/%2E%2e/y",    "/..",        "/config/../../conf/password",
                        "/nothing.png"};
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    Answer a = exchange(get(uri));
    EXPECT_EQ(a.statusLine(), "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(contains(a.body(), "<h1>Error 404: Not Found</h1>"));
  }
}

TEST_F(WebServer, MethodsAndStaticFiles) {
  struct Case {
    std::string request;
    const char* status;
    const char* type;
    const char* body;
  } cases[] = {
      {get("/penguin.png"), "HTTP/1.0 200 OK", "image/png", "PNGDATA"},
      {get("/notes/readme"), "HTTP/1.0 200 OK", "text/plain", "plain text"},
      {"POST /status.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b", "HTTP/1.0 501 Not Implemented", "text/html",
       nullptr},
      {"PUT /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "text/html", nullptr},
      {"BREW\r\n", "HTTP/1.0 501 Not Implemented", "text/html", nullptr},
      // A page that is nowhere is not found, not an empty page.
      {get("/missing.html"), "HTTP/1.0 404 Not Found", "text/html",
       "<html>\n<head><title>Not Found</title></head>\n<body><h1>Error 404: Not Found</h1></body>\n</html>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Answer a = exchange(c.request);
    EXPECT_EQ(a.statusLine(), c.status);
    EXPECT_TRUE(contains(a.head(), std::string("Content-Type: ") + c.type + "\r\n")) << a.head();
    // A null body means that only status and type matter for the case.
    if (c.body) {
      EXPECT_EQ(a.body(), c.body);
    }
  }
}

TEST_F(WebServer, HeadSendsTheHeadersOfGet) {
  Answer full = exchange(get("/index.html"));
  Answer head = exchange("HEAD /index.html HTTP/1.0\r\n\r\n");
  // The raw reply must equal the head of the GET answer byte for byte, so it still names the
  // length of a body that is not sent.
  EXPECT_EQ(head.raw, full.head());
  EXPECT_TRUE(head.body().empty());
  Answer missing = exchange("HEAD /none.png HTTP/1.0\r\n\r\n");
  EXPECT_EQ(missing.statusLine(), "HTTP/1.0 404 Not Found");
  EXPECT_TRUE(missing.body().empty());
}

TEST_F(WebServer, WithoutAnIndexTheStatusPageIsServed) {
  ::unlink((httpDir() + "/index.html").c_str());
  ::unlink((httpDir() + "/index_de.html").c_str());
  // Both language versions had to go, so that neither could be picked as the index.
  Answer a = exchange(get("/"));
  EXPECT_TRUE(contains(a.body(), "status ")) << a.body();
}

TEST_F(WebServer, LanguageOfThePage) {
  struct Case {
    // The first listed language that has a page wins: fr has none, so de is next. A regional de-de
    // does not count as de and ends at the default page.
    const char* accept;
    const char* body;
  } cases[] = {{"de, en", "index de"},
               {"en, de", "index 12411"},
               {"fr, de;q=0.5", "index de"},
               {"fr, de-de;q=0.5", "index 12411"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    Answer a = exchange(get("/", std::string("Accept-Language: ") + c.accept + "\r\n"));
    EXPECT_TRUE(contains(a.body(), c.body)) << a.body();
  }
}

TEST_F(WebServer, StatusPageRefreshesAndCounts) {
  // The refresh address is built from the Host header and the server's port, and it repeats the
  // interval so that the next page refreshes too.
  Answer a = exchange(get("/status.html?interval=30", "Host: burner\r\n"));
  EXPECT_TRUE(contains(a.body(),
                       "<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
                       "url=http://burner:12411/status.html?interval=30\"><meta charset=\"utf-8\">"))
      << a.body();
  // The counter runs on through the whole process, so the test compares with a value read just
  // before and not with a fixed number.
  int first = HTTPServer::statusPageCount();
  Answer b = exchange(get("/status.html"));
  EXPECT_EQ(HTTPServer::statusPageCount(), first + 1);
  EXPECT_TRUE(contains(b.body(), "status " + std::to_string(first + 1) + " ")) << b.body();
  EXPECT_FALSE(contains(b.body(), "Refresh"));
  // The template has no table, so this heading can only come from a replaced marker.
  EXPECT_TRUE(contains(b.body(), "<th>No</th>")) << b.body();
  // An interval with other characters in it must not reach the tag as it was sent; 5x9 gives 5
  // seconds.
  Answer odd = exchange(get("/status.html?interval=5x9"));
  EXPECT_TRUE(contains(odd.body(), "content=\"5; ")) << odd.body();
}

TEST_F(WebServer, BrowserTextIsEscaped) {
  // The Host value ends up in the page by way of the server name marker, which makes it text
  // chosen by the sender that has to be escaped.
  Answer a = exchange(get("/", "Host: \"><script>x</script>\r\n"));
  EXPECT_FALSE(contains(a.body(), "<script>"));
  EXPECT_TRUE(contains(a.body(), "&quot;&gt;&lt;script&gt;")) << a.body();
}

TEST_F(WebServer, ConfigurationErrorBox) {
  // The third argument is the help page that the box links to. The word on the link is translated,
  // here from messages_de.
  config().setError(100, "cdrecord is missing", "/config/error/cdrecord.html");
  Answer a = exchange(get("/index.html", "Accept-Language: de\r\n"));
  EXPECT_TRUE(contains(a.body(), "<body><div id=header></div><table bgcolor=\"#FF8080\""));
  EXPECT_TRUE(
      contains(a.body(), "cdrecord is missing&nbsp;&nbsp;<a href=\"/config/error/cdrecord.html\">Beheben...</a>"))
      << a.body();
  // Pages about errors leave the box out, as it would only link back to them; they get the address
  // of the help page through their own marker.
  Answer help = exchange(get("/config/error/help.html"));
  EXPECT_FALSE(contains(help.body(), "Solve"));
  EXPECT_TRUE(contains(help.body(), "help /config/error/cdrecord.html")) << help.body();
}

TEST_F(WebServer, JnlpArgumentsGoToTheSameClient) {
  // Every piece between "&" separators is an argument, an empty one too.
  Answer link = exchange(get("/x.jnlp?-user&&a<b"));
  EXPECT_TRUE(contains(link.head(), "Content-Type: application/x-java-jnlp-file\r\n"));
  // New arguments go in front of the one already in the file, each followed by a line break and
  // two tabs.
  std::string args = "<argument>-user</argument>\n\t\t<argument></argument>\n\t\t<argument>a&lt;b</argument>\n\t\t";
  EXPECT_EQ(link.body(), "<jnlp>" + args + "<argument>-server</argument></jnlp>");
  // This request has no query, so equal bodies prove that the server remembered the arguments for
  // this client.
  Answer again = exchange(get("/x.jnlp"));
  EXPECT_EQ(again.body(), link.body());
  EXPECT_TRUE(contains(log(), "Insert args: <argument>-user</argument>"));
  // A new link does not wait for the arguments before it to be fetched.
  auto start = std::chrono::steady_clock::now();
  // The new pieces replace the remembered ones; nothing of the earlier three may be left over.
  Answer next = exchange(get("/x.jnlp?-user&b"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(next.body(),
            "<jnlp><argument>-user</argument>\n\t\t<argument>b</argument>\n\t\t"
            "<argument>-server</argument></jnlp>");
}

TEST_F(WebServer, ASlowPostDoesNotHoldTheFormForOthers) {
  load("logLevel=3\nportNo=12411\n");
  // Long enough to tell the two outcomes apart: if the slow post held the form, the second one
  // would need nearly 4 seconds and miss the limit of 2.
  HTTPServer::setReadTimeout(4);
  std::string slow = "POST /config/general.html HTTP/1.0\r\nContent-Length: 500\r\n\r\nlogLevel=5&password=";
  Answer stalled;
  // The flag keeps the connection open after the partial body, so the server goes on waiting for
  // the rest of the 500 bytes.
  std::thread slowClient([&] { stalled = webtest::exchange(slow, true); });
  // Gives the slow post time to reach the server first; otherwise the test would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Answer right = exchange(post("/config/general.html", "logLevel=4&password=" + std::string(kPassword)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The thread writes to stalled, so that may be read only after the join.
  slowClient.join();
  EXPECT_EQ(right.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(contains(configFileText(), "logLevel=4\n"));
  // The stalled post ran out of time and changed nothing.
  EXPECT_EQ(stalled.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_FALSE(contains(configFileText(), "logLevel=5"));
}

TEST_F(WebServer, ParseErrorsAreThrownWithNothingWritten) {
  struct Case {
    std::string request;
    const char* error;
  } cases[] = {
      {"\r\n\r\n", "method expected"},
      {"GET /\r\n\r\n", "protocol expected"},
      {"GET / HTTP/1.0\r\nHost\r\n\r\n", ": expected"},
      {"POST /config/general.html HTTP/1.0\r\nContent-Length: 1x\r\n\r\n", "invalid integer <1x>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Answer a = exchange(c.request);
    EXPECT_EQ(a.error, c.error);
    // The parser fails before any answer has been started, so the browser must get no bytes at
    // all.
    EXPECT_EQ(a.raw, "");
  }
}

TEST_F(WebServer, AStalledRequestIsGivenUp) {
  HTTPServer::setReadTimeout(1);
  auto start = std::chrono::steady_clock::now();
  // The empty line that ends the head is missing and the connection stays open, so only the
  // timeout can end this request.
  Answer a = exchange("GET / HTTP/1.0\r\nHost: x\r\n", true);
  EXPECT_EQ(a.error, "request head not complete in time");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WebServer, RequestTimeOutFromTheConfiguration) {
  struct Case {
    const char* configText;
    int seconds;
  } cases[] = {
      {"httpTimeout=7\n", 7},   {"logLevel=3\n", 15},          {"httpTimeout=0\n", 15},
      {"httpTimeout=-4\n", 15}, {"httpTimeout=99999\n", 3600},
  };
  // Starts from a value that no case expects, so that the first load has to set it.
  HTTPServer::setReadTimeout(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configText);
    // A missing, zero or negative setting gives 15, and 99999 is cut to 3600. The file without the
    // setting comes right after the one with 7, so the old value must not survive a reload.
    load(c.configText);
    EXPECT_EQ(HTTPServer::readTimeout(), c.seconds);
  }
}

TEST_F(WebServer, FormPostWithTheRightPassword) {
  load("logLevel=3\n# a comment\nportNo=12411\n");
  // The field simulation comes twice, as a form sends it with a hidden default before a checkbox;
  // the last value counts.
  Answer a = exchange(post("/config/general.html",
                           "logLevel=4&simulation=off&simulation=on&submit=Save&password=" + std::string(kPassword)));
  EXPECT_EQ(a.statusLine(), "HTTP/1.0 200 OK");
  std::string file = configFileText();
  // The changed line stays in its place, and the comment and the other setting around it are kept.
  EXPECT_TRUE(contains(file, "logLevel=4\n# a comment\nportNo=12411\n")) << file;
  EXPECT_TRUE(contains(file, "simulation=on\n")) << file;
  EXPECT_FALSE(contains(a.body(), kPassword));
  // After the page, the editor values are the file values again.
  EXPECT_EQ(config().withItem(key::logLevel, [](const ConfigItem& i) { return i.editorValue->toString().str(); }), "4");
}

// A refused post is answered with an ordinary page and status 200, so the proof lies in the
// unchanged files and in the text that the page shows.
TEST_F(WebServer, RefusedPostsChangeNoFile) {
  const std::string before = "logLevel=3\nportNo=12411\n";
  struct Case {
    const char* name;
    std::string request;
    bool keepOpen;
    // A valid value stays in the form although another field was refused, so logLevel shows 4; a
    // value that is no number is not taken over, so the field still shows 3. In the cases about
    // the body, the menu only proves that a full page came back.
    const char* page;  // expected in the page
  } cases[] = {
      {"wrong password", post("/config/general.html", "logLevel=4&password=wrong"), false, "Invalid password"},
      {"no password", post("/config/general.html", "logLevel=4"), false, "Invalid password"},
      {"bad value", post("/config/general.html", "logLevel=4&simulation=yes&password=Right1"), false, "value=\"4\""},
      {"bad number", post("/config/general.html", "logLevel=4x&password=Right1"), false, "value=\"3\""},
      {"body too large",
       "POST /config/general.html HTTP/1.0\r\nContent-Length: 2000000\r\n\r\nlogLevel=4&password=Right1&" +
           std::string(1999973, 'x'),
       false, "<nav>menu</nav>"},
      {"body ends early", "POST /config/general.html HTTP/1.0\r\nContent-Length: 500\r\n\r\nlogLevel=4&password=Right1",
       false, "<nav>menu</nav>"},
      {"body never comes",
       "POST /config/general.html HTTP/1.0\r\nContent-Length: 500\r\n\r\nlogLevel=4&password=Right1", true,
       "<nav>menu</nav>"},
      {"new passwords differ", post("/config/general.html", "logLevel=4&password=Right1&newPassword=a&newPassword2=b"),
       false, "Do not match"},
  };
  // The case with the open connection lasts until this timeout runs out, so it is kept short.
  HTTPServer::setReadTimeout(1);
  // In the oversized case 27 bytes come before 1999973 filler bytes, which is exactly the 2000000
  // announced. The post is complete, so it is refused for its size alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same file, so a value left in the editor by one case cannot decide
    // the next.
    load(before);
    Answer a = exchange(c.request, c.keepOpen);
    EXPECT_EQ(a.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_TRUE(contains(a.body(), c.page)) << a.body();
    EXPECT_EQ(configFileText(), before);
    EXPECT_EQ(webtest::readFile(path("conf/password")), kPassword);
    EXPECT_FALSE(contains(a.body(), "Right1"));
  }
}

TEST_F(WebServer, SupportPost) {
  config().setError(95, "Reload config pending", "Close all connections to ARDserver!");
  theLog.configure(2, true, "");
  theLog.write(2, "a line for <support>");
  // A wrong password leads to the page /support.html instead of the one under /config, and the
  // pending error stays.
  Answer wrong = exchange(post("/config/support.html", "password=nope"));
  EXPECT_TRUE(contains(wrong.body(), "top support <nav>menu</nav>")) << wrong.body();
  EXPECT_EQ(config().errorLevel(), 95);
  Answer right = exchange(post("/config/support.html", "password=Right1"));
  EXPECT_TRUE(contains(right.body(), "support <pre class=\"log\">")) << right.body();
  EXPECT_TRUE(contains(right.body(), "a line for &lt;support&gt;")) << right.body();
  // The accepted post has a side effect beyond showing the log: it clears the error set at the
  // start.
  EXPECT_EQ(config().errorLevel(), 0);
  // A plain GET needs no password, so it must leave the log marker as it is and show no log lines.
  Answer plain = exchange(get("/config/support.html"));
  EXPECT_TRUE(contains(plain.body(), "<!-- log -->"));
}

TEST_F(WebServer, ProtocolEntryGreetsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  Answer a = exchange("ARDP\r\n");
  // The read timeout is 15 seconds here, so a server that waited for it before greeting would miss
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(a.raw.rfind("INFO ", 0) == 0) << a.raw;
  EXPECT_TRUE(contains(a.raw, "\nOK ")) << a.raw;
}

TEST_F(WebServer, PagesSayWherePasswordsGoWhileTLSIsRequired) {
  tlstest::Certificate certificate;
  struct Case {
    const char* name;
    std::string config;
    bool encrypted;
    // The fixture's message file has no entries for these texts, so the page shows their keys. The
    // link takes the host without its port and adds the TLS port.
    const char* notice;  // expected by the password field; empty: none
  } cases[] = {
      {"required, in clear", "requireTLSForPasswords=on\ntlsPortNo=12412\n", false,
       "<p class=\"tlsnotice\">tls.passwordsEncrypted <a href=\"https://burner:12412/config/general.html\">"},
      {"required, no TLS port", "requireTLSForPasswords=on\n", false, "<p class=\"tlsnotice\">tls.noPort</p>"},
      {"required, encrypted", "requireTLSForPasswords=on\ntlsPortNo=12412\n", true, ""},
      {"not required", "tlsPortNo=12412\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.config);
    std::string request = get("/config/general.html", "Host: burner:12411\r\n");
    // The same request goes over both kinds of connection, so a difference in the page can come
    // only from the encryption.
    Answer a = c.encrypted ? webtest::tlsExchange(request, certificate.context()) : exchange(request);
    EXPECT_EQ(a.statusLine(), "HTTP/1.0 200 OK") << a.error;
    // The marker has to disappear even when there is no notice to put in its place.
    EXPECT_FALSE(contains(a.body(), "<!-- tlsNotice -->"));
    if (*c.notice) {
      EXPECT_TRUE(contains(a.body(), c.notice)) << a.body();
    } else {
      EXPECT_FALSE(contains(a.body(), "tlsnotice")) << a.body();
    }
  }
}

TEST_F(WebServer, APostInClearIsRefusedWhileTLSIsRequired) {
  tlstest::Certificate certificate;
  const std::string before = "logLevel=3\nrequireTLSForPasswords=on\ntlsPortNo=12412\n";
  // The body has the 26 bytes announced and the correct password, so in clear only the missing
  // encryption can be the reason for the refusal.
  std::string request =
      "POST /config/general.html HTTP/1.0\r\nHost: burner\r\nContent-Length: 26\r\n\r\n"
      "logLevel=4&password=Right1";
  load(before);
  Answer clear = exchange(request);
  EXPECT_EQ(clear.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(contains(clear.body(), "Refused: passwords only over TLS, at https://burner:12412/config/general.html"))
      << clear.body();
  EXPECT_EQ(configFileText(), before);
  EXPECT_TRUE(contains(log(), "POST /config/general.html refused: not encrypted"));
  // Over TLS the same post is taken.
  Answer encrypted = webtest::tlsExchange(request, certificate.context());
  EXPECT_EQ(encrypted.statusLine(), "HTTP/1.0 200 OK") << encrypted.error;
  EXPECT_TRUE(contains(configFileText(), "logLevel=4\n")) << configFileText();
}

TEST_F(WebServer, PagesOverTLSLinkToTheTLSPortAndTheAccessLogSaysTLS) {
  tlstest::Certificate certificate;
  load("tlsPortNo=12412\nlogLevel=2\n");
  // Replaces the fixture's page by one with the server and port markers in two uses, as a web
  // address and as command arguments.
  web("index.html",
      "<html><body>index http://@SERVER@:@PORT@/x ardburn --host @SERVER@ --port @PORT@ burn</body></html>");
  Answer index = webtest::tlsExchange(get("/index.html", "Host: burner\r\n"), certificate.context());
  // Over TLS it is not enough to replace the markers: the scheme in front of the server name turns
  // into https, and the port argument gets --tls before it.
  EXPECT_TRUE(contains(index.body(), "index https://burner:12412/x ardburn --host burner --tls --port 12412 burn"))
      << index.body();
  Answer status = webtest::tlsExchange(get("/status.html?interval=5", "Host: burner\r\n"), certificate.context());
  EXPECT_TRUE(contains(status.body(), "url=https://burner:12412/status.html?interval=5")) << status.body();
  EXPECT_TRUE(contains(log(), "\"GET /status.html HTTP/1.0\" 200 ")) << log();
  // For an encrypted request the access line ends with the protocol version, after the byte count.
  EXPECT_TRUE(contains(log(), " TLSv1.3\n")) << log();
  // In clear nothing changes.
  Answer clear = exchange(get("/index.html", "Host: burner\r\n"));
  EXPECT_TRUE(contains(clear.body(), "index http://burner:12411/x ardburn --host burner --port 12411 burn"))
      << clear.body();
}

TEST_F(WebServer, ACertificateProblemIsShownButIsNoConfigurationError) {
  load("tlsPortNo=12412\ntlsCertificate=" + path("missing.pem") + "\n");
  // Drops what an earlier test may have left in the shared TLS settings before the reload reads
  // the bad path.
  TLSSettings::reset();
  TLSSettings::reload(config());
  Answer a = exchange(get("/status.html"));
  EXPECT_TRUE(contains(a.body(), "cannot read the certificate " + path("missing.pem"))) << a.body();
  EXPECT_TRUE(contains(a.body(), "/config/error/tls.html")) << a.body();
  // The problem is reported on the page only. The error level stays 0, so nothing that depends on
  // it is affected.
  EXPECT_EQ(config().errorLevel(), 0);
  // Keeps the certificate problem from showing up on the pages of later tests.
  TLSSettings::reset();
}
