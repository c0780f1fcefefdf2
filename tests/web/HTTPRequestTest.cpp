/*
 * Feeds raw request bytes through the request parser and the tokenizer below it, and compares the
 * resulting fields or exception text. Most cases go through parse(), which turns one byte string
 * into a Parsed, so a table row needs only input and expectation. A second concern is where
 * reading stops: the bytes after the head must still be in the stream for whoever handles the
 * body. The remaining tests pin the limits on words, URIs, header lines and the whole head.
 */
#include "web/HTTPRequest.h"

#include <gtest/gtest.h>

#include "WebFixture.h"
#include "web/HTTPTokenizer.h"

using webtest::Feed;
using namespace std::string_literals;

namespace {

// An empty error means that the request parsed; after an exception the other fields except rest
// keep their defaults, since the constructor threw before any was copied.
struct Parsed {
  std::string error;
  std::string method, uri, protocol, host;
  long long contentLength = 0;
  std::string rest;
};

// Turns a parse failure into data, so that good and bad requests can share one table. Only
// Exception is caught; anything else ends the test.
Parsed parse(const std::string& bytes) {
  Feed feed(bytes);
  Parsed p;
  try {
    HTTPRequest request(feed.stream());
    p.method = request.method.str();
    p.uri = request.URI.str();
    p.protocol = request.protocol.str();
    p.host = request.host.str();
    p.contentLength = request.contentLength;
  } catch (const Exception& e) {
    p.error = e.message.str();
  }
  // Taken outside the try block, so it is filled after a failed parse too. The feed has to outlive
  // the request that reads from it.
  p.rest = feed.rest();
  return p;
}

}  // namespace

TEST(HTTPRequest, RequestLines) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because one case holds a NUL byte; its s suffix keeps
    // the text after that byte, where a plain literal would be cut.
    std::string input;
    const char* error;
    const char* method;
    const char* uri;
    const char* protocol;
  } cases[] = {
      {"plain", "GET /index.html HTTP/1.0\r\n\r\n", "", "GET", "/index.html", "HTTP/1.0"},
      {"LF only", "GET / HTTP/1.1\n\n", "", "GET", "/", "HTTP/1.1"},
      {"CR only", "HEAD /x HTTP/1.0\r\r", "", "HEAD", "/x", "HTTP/1.0"},
      {"method in small letters", "post /config/a.html HTTP/1.0\r\n\r\n", "", "post", "/config/a.html", "HTTP/1.0"},
      {"colon is rejoined", "GET /a:b/c HTTP/1.0\r\n\r\n", "", "GET", "/a:b/c", "HTTP/1.0"},
      {"several colons", "GET /a:b:c HTTP/1.0\r\n\r\n", "", "GET", "/a:b:c", "HTTP/1.0"},
      {"unknown method stops the parse", "FOO / HTTP/1.0\r\n\r\n", "", "FOO", "", ""},
      {"ARDP", "ARDP\r\n", "", "ARDP", "", ""},
      {"blanks and tabs around words", "  GET \t /x \t HTTP/1.0  \r\n\r\n", "", "GET", "/x", "HTTP/1.0"},
      {"bytes above 127 belong to words", "GET /\xc3\xa4 HTTP/1.0\r\n\r\n", "", "GET", "/\xc3\xa4", "HTTP/1.0"},
      {"control characters are skipped", "GET\x01 /x\x00 HTTP/1.0\r\n\r\n"s, "", "GET", "/x", "HTTP/1.0"},
      {"empty input", "", "method expected", "", "", ""},
      {"empty line first", "\r\nGET / HTTP/1.0\r\n\r\n", "method expected", "", "", ""},
      {"no URI", "GET\r\n\r\n", "URI expected", "", "", ""},
      {"no protocol", "GET /x\r\n\r\n", "protocol expected", "", "", ""},
      {"colon at the end", "GET /x :\r\n\r\n", "protocol expected", "", "", ""},
      {"end of input in the protocol", "GET /x HTTP/1.0", "protocol expected", "", "", ""},
      {"more words", "GET /x HTTP/1.0 more\r\n\r\n", "EOL expected", "", "", ""},
      {"overlong URI runs on as the next word", "GET /" + std::string(2000, 'a') + " HTTP/1.0\r\n\r\n", "EOL expected",
       "", "", ""},
      {"header without colon", "GET / HTTP/1.0\r\nHost example\r\n\r\n", ": expected", "", "", ""},
      {"end inside the headers", "GET / HTTP/1.0\r\nHost: a\r\n", ": expected", "", "", ""},
      {"end right after the request line", "GET / HTTP/1.0\r\n", ": expected", "", "", ""},
      {"endless headers",
       "GET / HTTP/1.0\r\n" +
           [] {
             // 300 lines of 8 bytes are only 2400 bytes, so this case meets the limit on the
             // number of lines and not the one on the size of the head.
             std::string h;
             for (int i = 0; i < 300; ++i) h += "X-A: b\r\n";
             return h;
           }() +
           "\r\n",
       "too many header lines", "", "", ""},
  };
  // The overlong URI shows how limits interact: the slash and 2000 letters are 2001 bytes, a word
  // holds 1024, so the other 977 bytes are taken as the protocol and the real protocol is one word
  // too many.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.input);
    EXPECT_EQ(p.error, c.error);
    // A failed parse leaves no fields to compare.
    if (*c.error) continue;
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.uri, c.uri);
    EXPECT_EQ(p.protocol, c.protocol);
  }
}

TEST(HTTPRequest, Headers) {
  struct Case {
    const char* name;
    std::string headers;
    const char* error;
    const char* host;
    // Signed, as a negative length is passed on as it stands, and a number too large for the type
    // becomes its maximum instead of an error.
    long long contentLength;
  } cases[] = {
      {"host with port", "Host: example:8080\r\n", "", "example", 0},
      {"host in any case", "hOsT: name\r\n", "", "name", 0},
      {"no host", "Accept: */*\r\n", "", "", 0},
      {"empty value", "Host:\r\n", "", "", 0},
      {"content length", "Content-Length: 12\r\n", "", "", 12},
      {"negative content length", "Content-Length: -5\r\n", "", "", -5},
      {"empty content length", "Content-Length:\r\n", "", "", 0},
      {"huge content length saturates", "Content-Length: 99999999999999999999999\r\n", "", "", 0x7fffffffffffffffLL},
      {"bad content length", "Content-Length: 12a\r\n", "invalid integer <12a>", "", 0},
      {"content length with words", "Content-Length: 1 2\r\n", "invalid integer <1 2>", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each header string brings its own line end, so the one added here makes the empty line that
    // closes the head.
    Parsed p = parse("GET / HTTP/1.0\r\n" + c.headers + "\r\n");
    EXPECT_EQ(p.error, c.error);
    if (*c.error) continue;
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.contentLength, c.contentLength);
  }
}

TEST(HTTPRequest, HeaderValuesAreWordsJoinedByBlanks) {
  Feed feed("GET / HTTP/1.0\r\nHost: example:8080\r\nUser-Agent: a,b  c\r\n\r\n");
  HTTPRequest request(feed.stream());
  // A colon is a word of its own, so it comes back with a blank on both sides, unlike in the host
  // field, which drops the port. The lookup ignores case.
  EXPECT_EQ(request.header("host"), "example : 8080");
  // The comma is split off in the same way, and the two blanks before the last word shrink to one.
  EXPECT_EQ(request.header("User-Agent"), "a , b c");
  EXPECT_FALSE(request.hasHeader("Cookie"));
}

// The line end that closes the head must be consumed whole, in all three styles, without taking a
// byte of the body. After an unknown method not even the line end is read.
TEST(HTTPRequest, LeavesTheBodyInTheStream) {
  struct Case {
    const char* name;
    std::string input;
    const char* rest;
  } cases[] = {
      {"CR LF", "POST /config/x.html HTTP/1.0\r\nContent-Length: 5\r\n\r\na=1&b", "a=1&b"},
      {"LF", "POST /config/x.html HTTP/1.0\nContent-Length: 5\n\na=1&b", "a=1&b"},
      {"CR without LF", "POST /config/x.html HTTP/1.0\rContent-Length: 5\r\ra=1&b", "a=1&b"},
      {"unknown method leaves the rest", "ARDP\r\nnoop\r\n", "\r\nnoop\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.input).rest, c.rest);
  }
}

TEST(HTTPRequest, LongHeaderValuesKeepTheirFirstThousandWords) {
  std::string words;
  // Numbered words show exactly where the value is cut: w0 up to w1000 are kept and w1001 to w1499
  // are dropped.
  for (int i = 0; i < 1500; ++i) words += " w" + std::to_string(i);
  Feed feed("GET / HTTP/1.0\r\nX-Long:" + words + "\r\nHost: h\r\n\r\n");
  HTTPRequest request(feed.stream());
  std::string value = request.header("X-Long");
  EXPECT_EQ(value.substr(0, 6), "w0 w1 ");
  EXPECT_TRUE(value.ends_with(" w1000"));
  // The surplus words must still be read up to the line end, or the next header would not be
  // recognised.
  EXPECT_EQ(request.host, "h");
}

TEST(HTTPRequest, HeadsThatNeverEndAreRefused) {
  // Since the URI is rejoined around its colons, short pieces get past the word limit; 5000 pairs
  // make 10000 bytes, which only a limit on the URI as a whole can stop.
  std::string colons;
  for (int i = 0; i < 5000; ++i) colons += ":a";
  struct Case {
    std::string request;
    const char* error;
  } cases[] = {
      {"GET /" + colons + " HTTP/1.0\r\n\r\n", "URI too long"},
      {"GET / HTTP/1.0\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", "request head too long"},
      {"GET / HTTP/1.0\r\n" +
           [] {
             // Each line has 1005 bytes, and 100 of them make 100500. No single line is as long as
             // the one in the case before, so the sum over all headers must be what counts.
             std::string h;
             for (int i = 0; i < 100; ++i) h += "X: " + std::string(1000, 'v') + "\r\n";
             return h;
           }() +
           "\r\n",
       "request head too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(parse(c.request).error, c.error);
  }
}

TEST(HTTPTokenizer, WordsAndLineEnds) {
  // CR LF counts as one line end, the LF and the CR after it as one each, which gives three. The
  // last word has 1501 bytes: 1024 come out as a word, and the other 477 run into the end of the
  // stream.
  Feed feed("a:b, c\r\n\n\rd" + std::string(1500, 'x'));
  HTTPTokenizer t(feed.stream());
  std::vector<std::string> seen;
  for (int token; (token = t.next()) != HTTPTokenizer::kEnd;)
    seen.push_back(token == HTTPTokenizer::kEndOfLine ? "EOL"
                                                      : t.word().substr(0, 8) + "/" + std::to_string(t.word().size()));
  // The last word ends with the stream, which counts as the end of input.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1", ":/1", "b/1", ",/1", "c/1", "EOL", "EOL", "EOL", "dxxxxxxx/1024"}));
}
