// One HTTP request as read from a browser connection: request line and
// header block (the body of a POST stays in the stream for whoever
// handles the post). Belongs to the connection thread that read it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/String.h"
#include "web/AcceptLanguage.h"

class InputStream;

class HTTPRequest {
 public:
  // Reads and parses the request. Throws Exception "method expected",
  // "URI expected", "protocol expected", "EOL expected", ": expected",
  // "invalid integer <text>" (Content-Length), "too many header lines" or,
  // when the stream's time limit ended the head, "request head not
  // complete in time".
  // A method other than those of isHttpMethod ends the parse after the
  // method word, leaving the rest of the input unread ("ARDP").
  explicit HTTPRequest(InputStream& in);
  HTTPRequest(const HTTPRequest&) = default;
  HTTPRequest& operator=(const HTTPRequest&) = default;

  // True for GET, HEAD and POST in any case.
  bool isKnownMethod() const;
  // The methods whose whole head is read: the known ones and PUT,
  // DELETE, PATCH and OPTIONS (which only the web API answers, with 405).
  bool isHttpMethod() const;
  bool isMethod(const char* name) const { return method.equalsIgnoreCase(name); }
  // The value of the first header of that name (any case), as parsed:
  // its words joined by single blanks; empty when absent.
  std::string header(const char* name) const;
  bool hasHeader(const char* name) const;

  static constexpr int kMaxHeaderLines = 200;
  static constexpr int kMaxValueWords = 1000;

  String method;
  String URI;
  String protocol;
  String host;  // first word of the Host header, empty when absent
  AcceptLanguage languages;
  String language;  // chosen for the page, empty at first
  String country;
  long long contentLength = 0;
  std::vector<std::pair<std::string, std::string>> headers;

 private:
  void parse(InputStream& in);
};

// Content-Length: leading blanks, an optional "-", then digits only;
// otherwise throws "invalid integer <text>". Too large values saturate.
long long parseContentLength(const std::string& text);
