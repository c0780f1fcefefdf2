/*
 * Serves one accepted connection: run() reads the request head under a time limit and hands it to
 * the web API, the page builder, the configuration form or the line protocol. serve() maps a URI
 * to a file and, for pages, loads a template, inserts the parts it asks for and replaces the
 * placeholders. A configuration post is read in full, applied under formMutex and answered through
 * serve() as well. Connections share two atomic numbers, that mutex and the remembered Java Web
 * Start arguments, which have their own lock.
 */
#include "web/HTTPServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "core/Escape.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "recording/ServerPro.h"
#include "status/Status.h"
#include "web/Api.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Templates.h"

namespace {

constexpr const char* kProduct = "ARDserver";
constexpr const char* kVersion = ARD_VERSION;
constexpr const char* kAuthor = "the ardentis developers";
constexpr const char* kAuthorHome = "/about.html";
constexpr const char* kProjectHome = "/index.html";

std::atomic<int> statusPages{0};
// 0 means no override; a positive value goes before the configured time-out in readTimeout().
std::atomic<int> readTimeoutOverride{0};
// One configuration post at a time, up to the page sent after it.
Mutex formMutex;

// Arguments of the Java Web Start links, per peer: a client's downloads
// of the start file get the arguments of its own last link for a while.
// Bounded, so that a flood of links costs a fixed amount of memory; a
// link never waits for another client's arguments to be fetched.
class JnlpArguments {
 public:
  static constexpr size_t kMaxPeers = 256;
  static constexpr std::chrono::seconds kKept{19};

  void remember(const std::string& peer, std::string text) {
    MutexLock lock(mutex_);
    auto now = Clock::now();
    expire(now);
    // A known peer replaces its own entry and needs no room; a new one at the limit pushes out the
    // entry stored longest ago. Expired entries are gone by now, so a live one is dropped only
    // when all 256 are recent.
    if (entries_.size() >= kMaxPeers && !entries_.count(peer)) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.stored < oldest->second.stored) oldest = it;
      entries_.erase(oldest);
    }
    entries_[peer] = Entry{std::move(text), now};
  }

  std::optional<std::string> lookup(const std::string& peer) {
    MutexLock lock(mutex_);
    expire(Clock::now());
    auto it = entries_.find(peer);
    if (it == entries_.end()) return std::nullopt;
    // A copy, because another thread may replace or erase the entry once the lock is released.
    return it->second.text;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string text;
    Clock::time_point stored;
  };
  void expire(Clock::time_point now) REQUIRES(mutex_) {
    // remember() and lookup() both call this first, so no timer is needed: at 19 s an entry is
    // still given out, after that it is not.
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.stored > kKept; });
  }

  Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

JnlpArguments& jnlp() {
  static JnlpArguments arguments;
  return arguments;
}

void rememberJnlpArguments(std::string_view query, const std::string& peer) {
  std::string text;
  size_t from = 0;
  // The "<=" takes the piece after the last "&" even when it is empty: "a&b" gives two arguments,
  // "a&" gives "a" and an empty one, an empty query gives one empty argument. The last piece sets
  // from to size + 1, which ends the loop.
  while (from <= query.size()) {
    size_t end = query.find('&', from);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(from, end - from);
    text += "<argument>" + escapeXml(piece) + "</argument>\n\t\t";
    from = end + 1;
  }
  jnlp().remember(peer, std::move(text));
}

void insertJnlpArguments(std::string& page, const std::string& peer) {
  size_t at = page.find("<argument>");
  if (at == std::string::npos) return;
  std::optional<std::string> text = jnlp().lookup(peer);
  if (!text || text->empty()) return;
  page.insert(at, *text);
  theLog.write(1, String::tmp + "Insert args: " + *text);
}

void setSocketReadTimeout(int fd, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

std::string twoDigits(int n) {
  return std::string(1, static_cast<char>('0' + n / 10 % 10)) + static_cast<char>('0' + n % 10);
}

std::string withSlash(const String& dir) { return dir.endsWith("/") ? dir.str() : dir.str() + "/"; }

// The log's support record for a page: its own line marks become line
// ends, everything else is shown as text.
std::string supportRecordHtml() {
  std::string record = theLog.takeSupportRecord().str();
  // Must come before the escaping, which would turn the marks into visible text.
  web::replace(record, "<br>", "\n");
  return "<pre class=\"log\">" + escapeHtml(record) + "</pre>";
}

// The contents of a whole document's body: the page around it brings its
// own head and body, which must not appear twice.
std::string bodyOf(const std::string& document) {
  size_t open = document.find("<body>");
  size_t close = document.rfind("</body>");
  if (open == std::string::npos || close == std::string::npos || close < open) return document;
  // 6 is the length of "<body>": in "<body>ab</body>" open is 0 and close is 8, which leaves 2
  // characters from position 6.
  return document.substr(open + 6, close - open - 6);
}

// Renders a block only when the page holds its marker, through the pointer to the Status method
// paired with it; a further block needs just another row in the table.
void fillStatusBlocks(std::string& page) {
  struct Block {
    const char* marker;
    String (Status::*render)() const;
  };
  static constexpr Block kBlocks[] = {
      {"<!-- CDROMs -->", &Status::cdromsBlock},      {"<!-- connects -->", &Status::connectionsBlock},
      {"<!-- sessions -->", &Status::sessionsBlock},  {"<!-- statistics -->", &Status::statisticsBlock},
      {"<!-- store -->", &Status::storeBlock},        {"<!-- writers -->", &Status::writersBlock},
      {"<!-- drivesTitle -->", &Status::drivesTitle}, {"<!-- queue -->", &Status::queueBlock},
      {"<!-- held -->", &Status::heldBlock},          {"<!-- media -->", &Status::mediaBlock},
  };
  for (const Block& block : kBlocks)
    if (page.find(block.marker) != std::string::npos)
      web::replace(page, block.marker, (status().*block.render)().view());
}

// Fills a configuration page. The menu and the write box go in before the last two calls, so that
// item values and check boxes inside those templates are filled like the page's own.
void decorateConfigPage(std::string& page, const HTTPRequest& request, const std::string& httpDir, bool posted) {
  Config& cfg = config();
  Config::ErrorStatus error = cfg.error();
  if (!error.hint.isEmpty()) web::replace(page, "<!-- firstErrorHelp -->", web::errorHelp(error.hint));
  if (page.find("<!-- menu -->") != std::string::npos) {
    std::string menu = web::loadTemplate(request.languages, httpDir + "/config/menu");
    if (!menu.empty()) web::replace(page, "<!-- menu -->", menu);
  }
  if (posted && page.find("<!-- log -->") != std::string::npos) web::replace(page, "<!-- log -->", supportRecordHtml());
  if (page.find("<!-- writeBox -->") != std::string::npos) {
    std::string box = web::loadTemplate(request.languages, httpDir + "/config/writeBox");
    if (!box.empty()) web::replace(page, "<!-- writeBox -->", box);
  }
  if (page.find("<!-- writers -->") != std::string::npos)
    web::replace(page, "<!-- writers -->", writerSpeedTable().view());
  web::replace(page, "@GROUP@", escapeHtml(cfg.groupName().view()));
  web::replace(page, "@USER@", escapeHtml(cfg.userName().view()));
  web::fillItemValues(page);
  web::fillCheckBoxes(page);
}

// Puts the shared head, header and footer into the page, then replaces the placeholders. The order
// matters, because the inserted templates and the refresh line can hold placeholders and <i18n>
// parts themselves. An empty template leaves the page's own tag in place.
void addCommonParts(std::string& page, HTTPRequest& request, const String& uri, const std::string& httpDir,
                    int interval) {
  Config& cfg = config();
  if (page.find("<head>") != std::string::npos) {
    std::string head = web::loadTemplate(request.languages, httpDir + "/head");
    if (!head.empty()) web::replace(page, "<head>", head);
    if (interval > 0) {
      std::string seconds = std::to_string(interval);
      // Looks for "<head>" again, so a head template must contain that tag for the refresh line to
      // get in; its @SERVER@ and @PORT@ are replaced further down.
      web::replace(page, "<head>",
                   "<head>\n<meta http-equiv=\"Refresh\" content=\"" + seconds +
                       "; url=http://@SERVER@:@PORT@/status.html?interval=" + seconds + "\">");
    }
  }
  if (page.find("<body>") != std::string::npos) {
    std::string header = web::loadTemplate(request.languages, httpDir + "/header");
    if (!header.empty()) {
      Config::ErrorStatus error = cfg.error();
      if (!error.text.isEmpty()) header += web::configErrorBox(error.level, error.text, error.hint, uri);
      web::replace(page, "<body>", header);
    }
  }
  if (page.find("</body>") != std::string::npos) {
    std::string footer = web::loadTemplate(request.languages, httpDir + "/footer");
    if (!footer.empty()) web::replace(page, "</body>", footer);
  }
  web::replace(page, "@AUTHOR@", kAuthor);
  web::replace(page, "@AUTHORHOME@", kAuthorHome);
  // The slash belongs to the placeholder, so a directory configured with or without a final slash
  // gives the same path.
  web::replace(page, "@CONFIGDIR@/", escapeHtml(withSlash(cfg.configDir())));
  web::replace(page, "@HTTPDIR@/", escapeHtml(withSlash(String(httpDir))));
  if (page.find("<!-- logo -->") != std::string::npos) {
    String logo = cfg.getActiveValue(key::logoURL);
    if (!logo.isEmpty())
      web::replace(page, "<!-- logo -->", "<img align=\"right\" src=\"" + escapeHtml(logo.view()) + "\" alt=\"Logo\">");
  }
  if (page.find("@LANGUAGE@") != std::string::npos) {
    web::chooseLanguage(request, httpDir);
    web::replace(page, "@LANGUAGE@", request.language.view());
    web::replace(page, "@COUNTRY@", request.country.view());
  }
  web::replace(page, "@LOCALES@", request.languages.locales());
  // The Host header is the browser's text: escaped like everything it sends.
  if (!request.host.isEmpty()) web::replace(page, "@SERVER@", escapeHtml(request.host.view()));
  web::replace(page, "@PORT@", std::to_string(cfg.getActiveInt(key::portNo)));
  web::replace(page, "@PRODUCT@", kProduct);
  web::replace(page, "@PROJECTHOME@", kProjectHome);
  web::replace(page, "@StringBufferExisting@", std::to_string(StringBuffer::existingCount()));
  web::replace(page, "@StringBufferNo@", std::to_string(StringBuffer::createdCount()));
  web::replace(page, "@VERSION@", kVersion);
  if (page.find("<i18n>") != std::string::npos) web::translate(request.languages, page, httpDir);
  if (page.find("<dd/>") != std::string::npos || page.find("<time/>") != std::string::npos) {
    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    if (page.find("<dd/>") != std::string::npos) {
      web::replace(page, "<yyyy/>", std::to_string(local.tm_year + 1900));
      web::replace(page, "<mm/>", twoDigits(local.tm_mon + 1));
      web::replace(page, "<dd/>", twoDigits(local.tm_mday));
    }
    web::replace(page, "<time/>",
                 twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" + twoDigits(local.tm_sec));
  }
  // The byte 0xF6 is an o with diaeresis in Latin-1 and does not occur in valid UTF-8; in a page
  // that names utf-8 it becomes the two bytes of the same letter.
  if (page.find("utf-8") != std::string::npos) web::replace(page, "\xF6", "\xC3\xB6");
}

}  // namespace

int HTTPServer::statusPageCount() { return statusPages.load(); }
void HTTPServer::setReadTimeout(int seconds) { readTimeoutOverride = seconds; }

// Picks the limit in seconds: a positive override first, then the configured value capped at one
// hour (7200 gives 3600), then the default, which also applies when reading the configuration
// throws.
int HTTPServer::readTimeout() {
  if (int seconds = readTimeoutOverride.load(); seconds > 0) return seconds;
  try {
    // No limit is no choice here: 0 or less keeps the default.
    int seconds = config().getActiveInt(key::httpTimeout);
    return seconds > 0 ? std::min(seconds, 3600) : kDefaultReadTimeout;
  } catch (const Exception&) {
    return kDefaultReadTimeout;
  }
}

// Handles the connection from its first byte to the close. A head that cannot be parsed throws out
// of here to the caller before anything is written. The API is tried first because its paths also
// take PUT, DELETE, PATCH and OPTIONS, which on other paths get 501.
void HTTPServer::run() {
  int fd = socket_.getFd();
  theLog.write(6, String::tmp + "HTTPServer::run() start " + fd);
  int timeout = readTimeout();
  setSocketReadTimeout(fd, timeout);
  // The head as a whole has the time-out, however its bytes trickle in;
  // so has the close, however long the peer keeps sending.
  socket_.setDrainSeconds(std::min(socket_.drainSeconds(), timeout));
  InputStream& in = socket_.getInputStream();
  in.setDeadline(InputStream::Clock::now() + std::chrono::seconds(timeout));
  PrintWriter out(fd);
  HTTPRequest request(in);
  in.setDeadline(std::nullopt);

  if (request.isHttpMethod() && api::isApiPath(request.URI.str())) {
    theLog.write(6, String::tmp + socket_.getPeerName() + " <" + request.method + "> <" + request.URI + "> <" +
                        request.protocol + ">");
    // The API reads the body as its route says (streamed or whole).
    api::answerHttp(request, socket_, out, true);
  } else if (request.isKnownMethod()) {
    theLog.write(6, String::tmp + socket_.getPeerName() + " <" + request.method + "> <" + request.URI + "> <" +
                        request.protocol + ">");
    // The URI is tested raw and decoded once: "/%2e%2e/x" shows its ".." only as "/../x". The
    // leading "/" is required because the URI is appended to the page directory.
    std::string decoded = percentDecode(request.URI.view());
    if (request.URI.contains("..") || decoded.find("..") != std::string::npos || !request.URI.startsWith("/")) {
      respond(request, *HTTPResponse::notFound(), out);
    } else if (request.isMethod("GET") || request.isMethod("HEAD")) {
      // Being a reference, it lets the rewrites below change the request itself, as those in
      // serve() do; the access log therefore shows the path that was served, not the one asked
      // for.
      String& uri = request.URI;
      if (uri.endsWith(".html")) {
        String httpDir = config().getActiveValue(key::httpDir);
        bool netscape = uri.equals("/lumora/4netscape.html");
        if (netscape && !pathExists(httpDir.str() + "//lumora/4netscape/swing.jar"))
          uri = "/lumora/4netscape/swing.html";
        if (netscape || uri.endsWith("/4MJR.html") || uri.endsWith("/4pluginIE.html") ||
            uri.endsWith("/4pluginRSA.html")) {
          std::string version = kVersion;
          // A six-character version loses its last character, as "1.2.3a" becomes "1.2.3", before
          // it names the marker file; without that file or the archive the request goes to
          // info.html.
          if (version.size() == 6) version.resize(5);
          if (!pathExists(httpDir.str() + "//lumora/4pluginRSA/lumora.jar") ||
              !pathExists(httpDir.str() + "//lumora/4pluginRSA/version-" + version))
            uri = "/lumora/4pluginRSA/info.html";
        }
      }
      if (uri.endsWith("/")) uri.append("index.html");
      try {
        // HTTPResponse::answer() catches a failed send itself, so the 404 below answers a page
        // that could not be built, not one that broke off half sent.
        serve(request, out, false, false);
        theLog.write(6, "HTTPServer::run() OK");
      } catch (const Exception&) {
        respond(request, *HTTPResponse::notFound(), out);
      }
    } else if (request.URI.startsWith("/config/")) {
      handlePost(request, out);
    } else {
      respond(request, *HTTPResponse::notImplemented(), out);
    }
  } else if (request.isMethod("ARDP")) {
    // The parse stopped after this word, so the rest of the line is still in the input for
    // enterProtocol() to drop.
    enterProtocol();
  } else {
    respond(request, *HTTPResponse::notImplemented(), out);
  }
  theLog.write(6, "HTTPServer::run() end");
  out.close();
}

void HTTPServer::enterProtocol() {
  // The protocol waits for its client as long as the client likes.
  setSocketReadTimeout(socket_.getFd(), 0);
  ServerPro server(socket_.getFd());
  // Commands sent along with the entry line are the protocol's: what the
  // request reader took in goes to the interpreter, less the rest of the
  // entry line itself.
  std::string rest = socket_.getInputStream().takeBuffered();
  size_t end = rest.find_first_of("\r\n");
  if (end == std::string::npos) {
    rest.clear();
  } else {
    // A "\r\n" counts as one line end: "\r\nLIST\r\n" leaves "LIST\r\n", while a lone "\n" takes
    // one character away.
    bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
    rest.erase(0, end + (crlf ? 2 : 1));
  }
  server.pushBackInput(rest);
  server.run();
}

std::string HTTPServer::readBody(const HTTPRequest& request) {
  long long length = request.contentLength;
  // Checked before the buffer is allocated, since the length is whatever the client wrote.
  if (length > kMaxBody) throw Exception(String::tmp + "request body too large: " + length + " bytes");
  if (length <= 0) return {};
  std::string body(static_cast<size_t>(length), '\0');
  size_t got = 0;
  InputStream& in = socket_.getInputStream();
  int timeout = readTimeout();
  in.setDeadline(InputStream::Clock::now() + std::chrono::seconds(timeout));
  while (got < body.size()) {
    ssize_t n = in.read(body.data() + got, body.size() - got);
    if (n <= 0) {
      in.setDeadline(std::nullopt);
      throw Exception(String::tmp + "request body incomplete" +
                      (in.timedOut() ? String::tmp + " after " + timeout + " s" : String()) + ": " +
                      static_cast<long long>(got) + " of " + length + " bytes");
    }
    got += static_cast<size_t>(n);
  }
  in.setDeadline(std::nullopt);
  return body;
}

void HTTPServer::handlePost(HTTPRequest& request, PrintWriter& out) {
  theLog.write(2, String::tmp + "POST " + request.URI);
  // The whole body first: a peer that sends it slowly must not hold the
  // form for everybody else.
  std::string body;
  // Kept until the lock is held and thrown again there, so a body that could not be read takes the
  // same way as a form that was refused.
  std::optional<Exception> bodyError;
  try {
    body = readBody(request);
  } catch (const Exception& e) {
    bodyError = e;
  }
  // Held to the end of the method, so the answer page and the final takeFileValuesAsEditorValues()
  // still belong to this post.
  MutexLock lock(formMutex);
  bool posted = true;
  bool decorate = false;
  bool isSupport = request.URI.contains("/config/") && request.URI.contains("/support.html");
  // Logs the failure. A support post also moves from /config/ to the top-level /support.html, and
  // decorate makes serve() fill that page like a configuration page although its path no longer
  // says so.
  auto failed = [&](const Exception& e) {
    theLog.write(5, String::tmp + "HTTPServer::run(): " + e.message);
    if (request.URI.contains("/support.html")) {
      request.URI = "/support.html";
      decorate = true;
    }
  };
  bool handled = false;
  try {
    if (bodyError) throw *bodyError;
    handleConfigForm(String(web::decodeForm(body)));
    handled = true;
  } catch (const Exception& e) {
    posted = false;
    failed(e);
  }
  // A support post clears an error of level 99 or less and leaves a higher one; any other post
  // reloads the configuration. A failure here leaves posted true, as the form itself was accepted.
  if (handled) {
    try {
      if (isSupport) {
        if (config().errorLevel() <= 99) config().clearError();
      } else {
        config().reloadOrDefer();
      }
    } catch (const Exception& e) {
      failed(e);
    }
  }
  try {
    serve(request, out, posted, decorate);
  } catch (const Exception&) {
    respond(request, *HTTPResponse::notFound(), out);
  }
  takeFileValuesAsEditorValues();
}

void HTTPServer::respond(const HTTPRequest& request, HTTPResponse& response, PrintWriter& out) {
  response.answer(request, socket_, out);
}

// Rewrites the URI, maps it to a path and answers. Files other than .html, .htm and .jnlp go out
// unchanged; pages are built in memory before the first byte is sent, so an Exception while
// building leaves the caller free to send 404.
void HTTPServer::serve(HTTPRequest& request, PrintWriter& out, bool posted, bool decorate) {
  String& uri = request.URI;
  int interval = 0;
  if (uri.startsWith("/status.html?interval=")) {
    // Digits only, and not more than a day.
    for (int i = uri.indexOf("=") + 1; i < uri.length(); ++i) {
      int c = uri.charAt(i);
      if (c < '0' || c > '9') break;
      // Capped at each digit, not after the loop: the largest value before a cap is 86400 * 10 + 9
      // = 864009, which fits an int however many digits follow.
      interval = interval * 10 + (c - '0');
      if (interval > 86400) interval = 86400;
    }
    uri = "/status.html";
  }
  std::string peer = socket_.getPeerName().str();
  // For "/a.jnlp?x=1&y" at is 2: the query starts at 8 and the URI keeps its first 7 characters,
  // "/a.jnlp". The arguments are stored under the peer's name, where insertJnlpArguments() looks
  // for them.
  if (int at = uri.indexOf(".jnlp?"); at >= 0) {
    rememberJnlpArguments(uri.view().substr(static_cast<size_t>(at) + 6), peer);
    uri = uri.substring(0, at + 5);
  }

  std::string httpDir = config().getActiveValue(key::httpDir).str();
  std::string path = withoutTrailingSlash(httpDir + "/" + uri.str());
  if (isDirectory(path)) {
    path += "/index.html";
  } else if (!pathExists(path) && uri.equals("/index.html")) {
    // Without an index page the status page stands in; the URI changes too, because the
    // comparisons below go by it.
    uri = "/status.html";
    path = httpDir + "/" + "/status.html";
  }

  HTTPResponse response;
  String pathText(path);
  bool isJnlp = pathText.endsWith(".jnlp");
  if (!isJnlp && !pathText.endsWith(".html") && !pathText.endsWith(".htm")) {
    response.setFile(pathText);
    respond(request, response, out);
    return;
  }

  std::string page = web::loadTemplate(request.languages, path);
  // A page that exists in no language is not found (not an empty page).
  if (page.empty() && !uri.equals("/about.html") && !pathExists(path)) throw Exception(String::tmp + "no page " + uri);
  if (uri.equals("/about.html")) {
    page = status().aboutPage().str();
  } else if (uri.equals("/status.html")) {
    if (config().errorLevel() > 99) config().reloadOrDefer();
    web::replace(page, "@STATUSNO@", std::to_string(++statusPages));
    fillStatusBlocks(page);
  } else if (uri.equals("/config.html")) {
    if (page.find("<!-- config -->") != std::string::npos)
      web::replace(page, "<!-- config -->", bodyOf(configurationPage().str()));
  }
  if (uri.startsWith("/config/") || decorate) decorateConfigPage(page, request, httpDir, posted);
  addCommonParts(page, request, uri, httpDir, interval);
  // Comes after the placeholders are replaced, so text such as "@PORT@" in a client's arguments
  // stays as it was sent.
  if (isJnlp) insertJnlpArguments(page, peer);

  response.setBody(std::move(page), isJnlp ? "application/x-java-jnlp-file" : "text/html");
  respond(request, response, out);
}
