/*
 * Builds an HTTP response in parts and writes it to the connection. The setters store ready-made
 * header lines, headerBlock() joins them, and send() writes that block, the text body and then the
 * open file while counting the body bytes. answer() sends and then logs with that count. A
 * response serves one request: a second send would find the file at its end and add to the count.
 * The static makers use errorPage() as the body.
 */
#include "web/HTTPResponse.h"

#include <array>
#include <ctime>
#include <sys/stat.h>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "web/HTTPRequest.h"

namespace {

struct MimeRow {
  const char* ending;
  const char* type;
};

// Tested in this order, case-sensitive.
constexpr std::array<MimeRow, 12> kMimeTable = {{
    {".html", "text/html"},
    {".ico", "image/x-icon"},
    {".jar", "application/x-jar"},
    {".jnlp", "application/x-java-jnlp-file"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".java", "text/plain"},
    {".txt", "text/plain"},
    {".properties", "text/plain"},
    // The status page's style sheet and script (a browser ignores a style
    // sheet sent as an octet stream).
    {".css", "text/css"},
    {".js", "text/javascript"},
}};

// The length is compared first because compare() throws when its start lies past the end, which
// the unsigned subtraction would produce for a short text.
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

HTTPResponse::HTTPResponse() = default;
HTTPResponse::~HTTPResponse() = default;

void HTTPResponse::setStatus(int code) {
  statusCode_ = code;
  switch (code) {
    case 200: statusText_ = "OK"; break;
    case 301: statusText_ = "Moved Permanently"; break;
    case 404: statusText_ = "Not Found"; break;
    case 501: statusText_ = "Not Implemented"; break;
    case 400: statusText_ = "Bad Request"; break;
    case 401: statusText_ = "Unauthorized"; break;
    case 405: statusText_ = "Method Not Allowed"; break;
    case 429: statusText_ = "Too Many Requests"; break;
    case 500: statusText_ = "Internal Server Error"; break;
    case 503: statusText_ = "Service Unavailable"; break;
    case 201: statusText_ = "Created"; break;
    case 202: statusText_ = "Accepted"; break;
    case 403: statusText_ = "Forbidden"; break;
    case 409: statusText_ = "Conflict"; break;
    case 411: statusText_ = "Length Required"; break;
    case 413: statusText_ = "Payload Too Large"; break;
    // An unlisted code keeps the text set before, "OK" on a fresh response.
    default: break;
  }
}

void HTTPResponse::setLocation(const String& target) { locationLine_ = String::tmp + "Location: " + target + "\r\n"; }

void HTTPResponse::setBody(const String& text, const char* type) { setBody(std::string(text.str()), type); }

void HTTPResponse::setBody(std::string&& text, const char* type) {
  body_ = std::move(text);
  lengthLine_ = String::tmp + "Content-Length: " + static_cast<long long>(body_.size()) + "\r\n";
  typeLine_ = String::tmp + "Content-Type: " + type + "\r\n";
}

void HTTPResponse::setFile(const String& path) {
  // Opened here rather than in send(), so a missing file throws before any header is written and
  // the caller can still answer 404.
  file_ = sys::openStream(path.str(), "re");
  if (!file_) throw Exception(String::tmp + "Cannot open " + path);
  struct stat st {};
  long long size = ::fstat(fileno(file_.get()), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  lengthLine_ = String::tmp + "Content-Length: " + size + "\r\n";
  typeLine_ = String::tmp + "Content-Type: " + mimeType(path.view()) + "\r\n";
}

void HTTPResponse::addHeader(const std::string& name, const std::string& value) {
  // A line end inside a name or value would start another header line or end the block early, so
  // "a\r\nb" becomes "ab".
  auto clean = [](const std::string& text) {
    std::string out;
    for (char c : text)
      if (c != '\r' && c != '\n') out += c;
    return out;
  };
  extraLines_ += clean(name) + ": " + clean(value) + "\r\n";
}

String HTTPResponse::headerBlock() const {
  // Lines that were not set are empty and vanish; those that were set bring their own "\r\n", and
  // the last "\r\n" is the blank line that ends the head.
  return String::tmp + "HTTP/1.0 " + statusCode_ + " " + statusText_ + "\r\n" + locationLine_ +
         "Server: ARDserver/" ARD_VERSION "\r\n" + "Connection: close\r\n" + lengthLine_ + typeLine_ + extraLines_ +
         "\r\n";
}

void HTTPResponse::writeHeaders(PrintWriter& out) const { out.write(headerBlock()); }

void HTTPResponse::send(PrintWriter& out) {
  writeHeaders(out);
  if (!body_.empty()) {
    // A failed write ends the sending; bytesSent_ then counts the body pieces written before it,
    // and header bytes are not in it.
    if (!out.write(std::string_view(body_))) return;
    bytesSent_ += static_cast<long long>(body_.size());
  }
  if (!file_) return;
  char piece[4096];
  for (;;) {
    size_t n = std::fread(piece, 1, sizeof piece, file_.get());
    if (n == 0) break;
    if (!out.write(piece, 0, n)) break;
    bytesSent_ += static_cast<long long>(n);
  }
}

String HTTPResponse::errorPage() const {
  return String::tmp + "<html>\n" + "<head><title>" + statusText_ + "</title></head>\n" + "<body><h1>Error " +
         statusCode_ + ": " + statusText_ + "</h1></body>\n" + "</html>\n";
}

namespace {
std::unique_ptr<HTTPResponse> errorResponse(int code) {
  auto response = std::make_unique<HTTPResponse>();
  response->setStatus(code);
  // setStatus() must come first, since errorPage() builds its text from the stored code.
  response->setBody(response->errorPage(), "text/html");
  return response;
}
}  // namespace

std::unique_ptr<HTTPResponse> HTTPResponse::notFound() { return errorResponse(404); }
std::unique_ptr<HTTPResponse> HTTPResponse::notImplemented() { return errorResponse(501); }

std::unique_ptr<HTTPResponse> HTTPResponse::redirect(const String& target) {
  auto response = errorResponse(301);
  response->setLocation(target);
  return response;
}

const char* HTTPResponse::mimeType(std::string_view path) {
  for (const auto& row : kMimeTable)
    if (endsWith(path, row.ending)) return row.type;
  // A dot anywhere in the path counts, so "/a.b/readme" becomes an octet stream while "/a/readme"
  // is plain text.
  return path.find('.') == std::string_view::npos ? "text/plain" : "application/octet-stream";
}

void HTTPResponse::answer(const HTTPRequest& request, Socket& peer, PrintWriter& out) {
  try {
    // A HEAD answer keeps the Content-Length of the full body although none follows, and is logged
    // with 0 bytes.
    if (request.isMethod("HEAD"))
      writeHeaders(out);
    else
      send(out);
  } catch (const Exception& e) {
    theLog.write(2, String::tmp + "HTTPServer::serve(): " + e.message);
  }
  // Reached after a failed send as well, so the logged count shows how far it got.
  logAccess(peer, request, *this);
}

void HTTPResponse::logAccess(Socket& peer, const HTTPRequest& request, const HTTPResponse& response) {
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  theLog.write(1, String::tmp + peer.getPeerName() + " - - [" + date + "] \"" + request.method + " " + request.URI +
                      " " + request.protocol + "\" " + response.statusCode() + " " + response.bytesSent());
}
