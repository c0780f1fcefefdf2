/*
 * Reads the request line and header block of a connection word by word into the request's fields.
 * The constructor runs parse() once; the other methods just look at the stored method and headers.
 * A failure is thrown as an Exception, so a constructed request has either its whole head or, for
 * a method outside isHttpMethod(), the method word alone. The body is not read here.
 */
#include "web/HTTPRequest.h"

#include <climits>
#include <strings.h>

#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "web/HTTPTokenizer.h"

long long parseContentLength(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') throw Exception(String::tmp + "invalid integer <" + text + ">");
    // Above (LLONG_MAX - 9) / 10 another digit could overflow, so the value sticks at LLONG_MAX;
    // "42" goes 0, 4, 42.
    value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

namespace {
// Far above any real browser's request head; beyond it the peer only
// keeps the thread busy.
constexpr size_t kMaxURI = 8192;
constexpr size_t kMaxHead = 65536;
}  // namespace

HTTPRequest::HTTPRequest(InputStream& in) {
  try {
    parse(in);
  } catch (const Exception&) {
    // The parser only saw the stream end; say why it ended.
    if (in.timedOut()) throw Exception("request head not complete in time");
    throw;
  }
}

void HTTPRequest::parse(InputStream& in) {
  HTTPTokenizer tokens(in);
  size_t headBytes = 0;
  auto count = [&] {
    // One is added per word for its separator, so a flood of one-letter words reaches kMaxHead as
    // well: each costs 2.
    headBytes += tokens.word().size() + 1;
    if (headBytes > kMaxHead) throw Exception("request head too long");
  };
  if (tokens.next() != HTTPTokenizer::kWord) throw Exception("method expected");
  method = String(tokens.word());
  // Must stay before the URI is read: another protocol's line need not have the form of a request
  // line, and its reader takes the rest from the stream.
  if (!isHttpMethod()) return;

  if (tokens.next() != HTTPTokenizer::kWord) throw Exception("URI expected");
  URI = String(tokens.word());
  for (;;) {
    if (tokens.next() != HTTPTokenizer::kWord) throw Exception("protocol expected");
    if (tokens.word() != ":") {
      protocol = String(tokens.word());
      break;
    }
    // A ":" and the word after it are joined on again: "/a:b HTTP/1.0" arrives as "/a", ":", "b",
    // "HTTP/1.0".
    URI.append(':');
    if (tokens.next() != HTTPTokenizer::kWord) throw Exception("protocol expected");
    URI.append(tokens.word());
    if (static_cast<size_t>(URI.length()) > kMaxURI) throw Exception("URI too long");
  }
  if (tokens.next() != HTTPTokenizer::kEndOfLine) throw Exception("EOL expected");

  bool logHeaders = theLog.channelEnabled("HTTPRequest");
  for (int lines = 0;; ++lines) {
    int token = tokens.next();
    if (token == HTTPTokenizer::kEndOfLine) break;
    if (token != HTTPTokenizer::kWord) throw Exception(": expected");
    count();
    // Bounded so that an endless header block cannot keep the thread.
    if (lines >= kMaxHeaderLines) throw Exception("too many header lines");
    std::string name = tokens.word();
    if (tokens.next() != HTTPTokenizer::kWord || tokens.word() != ":") throw Exception(": expected");
    bool isHost = ::strcasecmp(name.c_str(), "Host") == 0;
    bool isLanguage = ::strcasecmp(name.c_str(), "Accept-Language") == 0;
    std::string value;
    token = tokens.next();
    if (token == HTTPTokenizer::kWord) {
      count();
      value = tokens.word();
      if (isHost) host = String(value);
      if (isLanguage) languages.add(value);
      for (int words = 0;;) {
        token = tokens.next();
        if (token != HTTPTokenizer::kWord) break;
        count();
        // Words past kMaxValueWords are still read and counted towards kMaxHead but left out of
        // the value; the line must be consumed to its end for the next name to be found.
        if (words < kMaxValueWords) {
          value += ' ';
          value += tokens.word();
          ++words;
        }
        if (isLanguage && tokens.word() != ",") languages.add(tokens.word());
      }
    }
    if (token != HTTPTokenizer::kEndOfLine) throw Exception(": expected");
    // Runs for an empty value too, which gives 0; of several such headers the last one counts.
    if (::strcasecmp(name.c_str(), "Content-Length") == 0) contentLength = parseContentLength(value);
    if (logHeaders) theLog.channel("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
    headers.emplace_back(std::move(name), std::move(value));
  }
}

bool HTTPRequest::isKnownMethod() const { return isMethod("GET") || isMethod("HEAD") || isMethod("POST"); }

bool HTTPRequest::isHttpMethod() const {
  return isKnownMethod() || isMethod("PUT") || isMethod("DELETE") || isMethod("PATCH") || isMethod("OPTIONS");
}

std::string HTTPRequest::header(const char* name) const {
  for (const auto& [key, value] : headers)
    if (::strcasecmp(key.c_str(), name) == 0) return value;
  return {};
}

bool HTTPRequest::hasHeader(const char* name) const {
  for (const auto& entry : headers)
    if (::strcasecmp(entry.first.c_str(), name) == 0) return true;
  return false;
}
