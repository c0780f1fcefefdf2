// Serves one browser request on a connection the daemon recognised as
// HTTP: static files and page templates from the web directory, the
// status and configuration pages, configuration posts, and the "ARDP"
// entry into the writing protocol.
#pragma once

#include <string>

#include "core/String.h"

class HTTPRequest;
class HTTPResponse;
class PrintWriter;
class Socket;

class HTTPServer {
 public:
  // The socket stays owned by the connection thread.
  explicit HTTPServer(Socket& socket) : socket_(socket) {}

  // Reads one request and answers it. Parse errors of the request are
  // thrown to the caller (nothing has been written then); everything else
  // is answered, with a 404 or 501 page where nothing better fits.
  void run();

  // Posted bodies larger than this are refused (the form is not handled).
  static constexpr long long kMaxBody = 1 << 20;
  // Seconds a browser has for its request head, and again for a posted
  // body, however slowly the bytes come; also the bound on every single
  // wait for request bytes and on the close. The configuration item
  // httpTimeout (15 when missing or not above 0, at most 3600), unless
  // setReadTimeout gave another value above 0.
  static void setReadTimeout(int seconds);
  static int readTimeout();
  static constexpr int kDefaultReadTimeout = 15;

  // Status pages built since start (@STATUSNO@).
  static int statusPageCount();

 private:
  void handlePost(HTTPRequest& request, PrintWriter& out);
  // Reads the posted body (at most kMaxBody bytes); throws when it is too
  // large or ends before its announced length.
  std::string readBody(const HTTPRequest& request);
  // Builds and sends the page or file for a checked URI.
  void serve(HTTPRequest& request, PrintWriter& out, bool posted, bool decorate);
  // writeHeaders for HEAD, send otherwise, then the access log line.
  void respond(const HTTPRequest& request, HTTPResponse& response, PrintWriter& out);
  void enterProtocol();

  Socket& socket_;
};
