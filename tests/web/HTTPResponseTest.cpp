/*
 * Checks what a response says about itself (type, status, header lines) and what it really writes
 * to a socket. The file tests run on a temporary installation and use a socket pair in place of a
 * browser, with both ends in the same thread. Order matters there: the sending end must be closed
 * before the test reads up to the end of the stream.
 */
#include "web/HTTPResponse.h"

#include <gtest/gtest.h>

#include "WebFixture.h"
#include "core/PrintWriter.h"
#include "web/HTTPRequest.h"

TEST(HTTPResponse, MimeTypes) {
  struct Case {
    // The type depends on the text after the last dot of the whole path, and case counts. Without
    // a dot it is plain text, but a dot in a directory name, as in /x.d/readme, is enough to make
    // it unknown.
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/favicon.ico", "image/x-icon"},
      {"/lumora/lumora.jar", "application/x-jar"},
      {"/lumora/x.jnlp", "application/x-java-jnlp-file"},
      {"/penguin.png", "image/png"},
      {"/a.gif", "image/gif"},
      {"/a.jpg", "image/jpeg"},
      {"/src/A.java", "text/plain"},
      {"/readme.txt", "text/plain"},
      {"/i18n/Messages_de.properties", "text/plain"},
      {"/x/readme", "text/plain"},
      {"/x/file.tar.gz", "application/octet-stream"},
      {"/x.d/readme", "application/octet-stream"},
      {"/INDEX.HTML", "application/octet-stream"},
      {"/a.htm", "application/octet-stream"},
      {"/style.css", "text/css"},
      {"/status.js", "text/javascript"},
      {"/x.json", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(HTTPResponse::mimeType(c.path), c.type);
  }
}

TEST(HTTPResponse, ErrorPagesAndStatusTexts) {
  struct Case {
    std::unique_ptr<HTTPResponse> response;
    int code;
    const char* text;
  } cases[] = {
      {HTTPResponse::notFound(), 404, "Not Found"},
      {HTTPResponse::notImplemented(), 501, "Not Implemented"},
      {HTTPResponse::redirect("http://h:1"), 301, "Moved Permanently"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.response->statusCode(), c.code);
    EXPECT_EQ(c.response->statusText(), c.text);
    std::string code = std::to_string(c.code);
    EXPECT_EQ(c.response->body(), "<html>\n<head><title>" + std::string(c.text) + "</title></head>\n<body><h1>Error " +
                                      code + ": " + c.text + "</h1></body>\n</html>\n");
    // The whole block is compared, so the order of the header lines is fixed as well. Only the
    // redirect has a Location, right after the status line.
    EXPECT_EQ(c.response->headerBlock().str(),
              "HTTP/1.0 " + code + " " + c.text + "\r\n" + (c.code == 301 ? "Location: http://h:1\r\n" : "") +
                  "Server: ARDserver/2.6.5b\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(c.response->body().size()) + "\r\nContent-Type: text/html\r\n\r\n");
  }
  HTTPResponse other;
  // A code without a text of its own keeps the number and is given the text OK.
  other.setStatus(418);
  EXPECT_EQ(other.statusCode(), 418);
  EXPECT_EQ(other.statusText(), "OK");
}

class HTTPResponseFile : public webtest::Installation {};

TEST_F(HTTPResponseFile, SendsFilesInPiecesAndCountsBytes) {
  std::string content;
  // The running alphabet makes pieces that are swapped or cut at the wrong place visible in the
  // comparison below.
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  webtest::writeFile(path("http/data.bin"), content);
  HTTPResponse response;
  // The order matters: setFile() comes second and replaces length and type, but the text set here
  // stays and is sent ahead of the file.
  response.setBody(String("head:"), "text/plain");
  response.setFile(String(path("http/data.bin")));
  EXPECT_EQ(response.lengthLine(), "Content-Length: 10000\r\n");
  EXPECT_EQ(response.typeLine(), "Content-Type: application/octet-stream\r\n");

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  sys::Fd reader(fds[0]);
  {
    // Nobody reads until send() has returned, so the whole answer, a little over 10005 bytes, must
    // fit into the socket buffer. The block ends the writer's life before the reading starts.
    PrintWriter out(fds[1]);
    ::close(fds[1]);
    response.send(out);
  }
  std::string raw;
  char buf[4096];
  // Reads until the other end is closed; an end still open would block here for good.
  for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "head:" + content);
  // The 5 bytes of text and the 10000 of the file; the header lines are not counted.
  EXPECT_EQ(response.bytesSent(), 10005);
}

TEST_F(HTTPResponseFile, MissingFileCannotBeOpened) {
  HTTPResponse response;
  try {
    response.setFile(String(path("http/none.png")));
    // Without this line the test would pass if setFile() threw nothing.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "Cannot open " + path("http/none.png"));
  }
}

TEST_F(HTTPResponseFile, AccessLogLine) {
  webtest::Feed feed("GET /status.html HTTP/1.0\r\n\r\n");
  HTTPRequest request(feed.stream());
  auto response = HTTPResponse::notFound();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  {
    Socket peer(fds[0]);
    peer.setDrainSeconds(0);
    // The response was never sent, so the line ends with a count of 0, and a peer on a socket pair
    // has no address, hence the word unknown.
    HTTPResponse::logAccess(peer, request, *response);
  }
  std::string text = log();
  // unknown - - [YYYY-MM-DD HH:MM:SS] "GET /status.html HTTP/1.0" 404 0
  size_t at = text.find("unknown - - [");
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  // The time differs with each run, so only the length is compared, with a sample line as the
  // measure.
  EXPECT_EQ(line.size(), std::string("unknown - - [2024-01-02 03:04:05] \"GET /status.html HTTP/1.0\" 404 0").size());
  EXPECT_TRUE(line.ends_with("] \"GET /status.html HTTP/1.0\" 404 0")) << line;
  // The text up to the bracket takes 13 characters, so the year fills 13 to 16 and its dash is at
  // 17; the hour starts at 24 and its colon is at 26.
  EXPECT_EQ(line[17], '-');
  EXPECT_EQ(line[26], ':');
}
