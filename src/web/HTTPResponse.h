// One HTTP/1.0 response: status, a few header lines and a body that is a
// text, a file, or both (the text first). Every response closes the
// connection. Owned by the connection thread that builds and sends it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/File.h"
#include "core/String.h"

class HTTPRequest;
class PrintWriter;
class Socket;

class HTTPResponse {
 public:
  // 200 "OK", no header lines, empty body, no file.
  HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;
  ~HTTPResponse();

  // Sets the code; 200, 301, 404 and 501 (and the API's 201, 202, 400,
  // 401, 403, 405, 409, 411, 413, 429, 500, 503) also set their texts.
  void setStatus(int code);
  void setLocation(const String& target);
  // A further header line ("Allow", "Cache-Control", ...), after the
  // others; name and value must not hold line ends (they are dropped).
  void addHeader(const std::string& name, const std::string& value);
  // The text body with its length and type.
  void setBody(const String& text, const char* type);
  void setBody(std::string&& text, const char* type);
  // Sends the file after the text body; its length and the MIME type of
  // the path become the header lines. Throws "Cannot open " + path.
  void setFile(const String& path);

  // The header block in one write.
  void writeHeaders(PrintWriter& out) const;
  // Header block, text body, then the file in pieces of 4096 bytes.
  void send(PrintWriter& out);

  // Responses with the built-in error page as their body.
  static std::unique_ptr<HTTPResponse> notFound();
  static std::unique_ptr<HTTPResponse> notImplemented();
  static std::unique_ptr<HTTPResponse> redirect(const String& target);
  String errorPage() const;

  // The MIME type of a path by its end (see the table in the source).
  static const char* mimeType(std::string_view path);
  // Sends the response to request (only the head for HEAD; a failure to
  // send is logged), then logs the access.
  void answer(const HTTPRequest& request, Socket& peer, PrintWriter& out);
  // One line at level 1: peer - - [date] "method URI protocol" code bytes.
  static void logAccess(Socket& peer, const HTTPRequest& request, const HTTPResponse& response);

  int statusCode() const { return statusCode_; }
  const String& statusText() const { return statusText_; }
  const std::string& body() const { return body_; }
  const String& lengthLine() const { return lengthLine_; }
  const String& typeLine() const { return typeLine_; }
  const String& locationLine() const { return locationLine_; }
  long long bytesSent() const { return bytesSent_; }
  String headerBlock() const;

 private:
  int statusCode_ = 200;
  String statusText_{"OK"};
  String locationLine_;
  String lengthLine_;
  String typeLine_;
  std::string extraLines_;
  std::string body_;
  sys::File file_;
  long long bytesSent_ = 0;
};
