// The web API under /api/v1/ and the Prometheus page /metrics, on the main
// port and on the status port. A table of routes (method, path pattern,
// handler) decides; every answer is JSON (or the exposition text of
// /metrics), errors too: {"error": {"status": 404, "code": "unknownJob",
// "message": "no job 17"}} with the HTTP status (400 bad input, 401 a
// wrong administrator password, 404 unknown path or job, 405 wrong method
// with an Allow header, 429 too often, 500 a failure inside).
//
// Handlers get the decoded path parameters and the query; they throw
// ApiError for what the client got wrong. The administrator is a request
// with HTTP Basic authentication whose password is the configuration
// pages' one (any user name).
//
// Threads: every request on its connection's thread; handlers read
// snapshots and wait for nothing but the inspection they may run.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class HTTPRequest;
class InputStream;
class PrintWriter;
class Socket;

namespace api {

struct Request {
  std::string method;                        // upper case as sent
  std::string path;                          // without the query
  std::vector<std::string> params;           // the path's "{...}" parts, decoded
  std::map<std::string, std::string> query;  // decoded; a key without "=" has ""
  std::string authorization;                 // the Authorization header, as parsed
  std::string peer;                          // the client's address
  bool admin = false;                        // set by the dispatcher
  bool mainPort = true;                      // false on the status port
  bool tls = false;                          // the request came over TLS
  // The body: its length (-1 without a Content-Length header), the rest
  // of the connection's input for routes that stream it (null elsewhere
  // and in tests), and the text of other routes' bodies, read by the
  // dispatcher (at most kMaxText bytes; bodyTooLarge when it was more).
  long long contentLength = -1;
  bool chunked = false;         // Transfer-Encoding: chunked
  bool expectContinue = false;  // Expect: 100-continue
  InputStream* body = nullptr;
  std::function<void()> sendContinue;  // writes the interim "100 Continue"
  std::string text;
  bool bodyTooLarge = false;
};

// Bodies the dispatcher reads whole (JSON): at most this many bytes.
constexpr long long kMaxText = 64 * 1024;

struct Response {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status(status), code(std::move(code)) {}
  int status;
  std::string code;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

struct Route {
  const char* method;  // "GET" also answers HEAD
  // "/api/v1/jobs/{id}": "{...}" matches one segment; a last "{*}" none
  // or more (the rest of the path, its segments decoded one by one and
  // joined with "/").
  const char* pattern;
  std::vector<std::string> queryKeys;  // the query keys it takes; others are refused
  Handler handler;
  // The working half: on the main port only, and its handler looks at
  // the credentials itself (a token, or an account's).
  bool work = false;
  // The handler reads the body itself (Request::body).
  bool streams = false;
};

// True for the paths this module answers: "/api" and below, "/metrics".
bool isApiPath(const std::string& uri);

// Answers one request: finds the route, checks method and query, runs
// the handler; turns every failure into its JSON error.
Response dispatch(const std::vector<Route>& routes, Request request);
// The server's routes.
const std::vector<Route>& routes();
// Answers an API request read from socket on out, and logs the access
// as every request is logged; mainPort: the working half is answered too.
void answerHttp(const HTTPRequest& http, Socket& socket, PrintWriter& out, bool mainPort = false);
// Builds the Request of an HTTP request (the URI split and decoded).
Request requestOf(const HTTPRequest& http, const std::string& peer);

// Helpers for handlers.
Response json(const std::string& text, int status = 200);
Response errorResponse(int status, const std::string& code, const std::string& message);
// A job number from a path part: digits only, 1 to the largest job
// number; throws ApiError 400 "badJobId" otherwise.
long long jobIdOf(const std::string& text);
// True when the Authorization header carries the administrator password.
bool isAdministrator(const std::string& authorization);
// The text of a "Basic" credential ("user:password"); nothing when the
// header is not Basic or not valid base64.
std::optional<std::string> basicCredentials(const std::string& authorization);

}  // namespace api
