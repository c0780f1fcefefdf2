/*
 * Answers HTTP requests from a table of routes. answerHttp() turns the parsed request into a
 * Request, dispatch() picks the route, checks the query keys, reads the body unless the route
 * streams it and runs the handler, and the Response goes out through HTTPResponse. Handlers and
 * helpers refuse by throwing ApiError, which dispatch() turns into a JSON error answer; other
 * exceptions it catches become a 500. The table is built once and shared by all requests; the
 * state that requests change in common is the flag and the time that limit drive inspections.
 */
#include "web/Api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <strings.h>

#include "config/Config.h"
#include "core/Escape.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "core/Sys.h"
#include "recording/DriveInspection.h"
#include "status/Status.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "web/JsonViews.h"
#include "web/Metrics.h"
#include "web/WorkApi.h"

namespace api {
namespace {

// Splits after the leading slash, so "/api/v1/jobs" gives "api", "v1", "jobs", and "/" gives
// nothing. The parts stay percent-coded: matches() decodes them one by one, so a coded slash
// inside a segment does not split it.
std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> parts;
  size_t from = 1;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  // "/api/v1/jobs/" is "/api/v1/jobs".
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// The route's pattern matches the path's segments; params gets the
// "{...}" parts.
bool matches(const char* pattern, const std::vector<std::string>& path, std::vector<std::string>& params) {
  std::vector<std::string> want = segmentsOf(pattern);
  // A final "{*}" takes whatever is left of the path, joined with slashes, and may take nothing: a
  // pattern of four segments ending in it matches paths of three or more, and with three its
  // parameter is the empty string.
  bool rest = !want.empty() && want.back() == "{*}";
  if (rest ? path.size() + 1 < want.size() : want.size() != path.size()) return false;
  std::vector<std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    if (rest && i + 1 == want.size()) {
      std::string joined;
      for (size_t k = i; k < path.size(); ++k) joined += (k > i ? "/" : "") + percentDecode(path[k]);
      found.push_back(joined);
      break;
    }
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}')
      found.push_back(percentDecode(path[i]));
    else if (want[i] != percentDecode(path[i]))
      return false;
  }
  // params is written only on a full match; a pattern that fails halfway leaves the caller's list
  // as it was.
  params = std::move(found);
  return true;
}

std::map<std::string, std::string> queryOf(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t from = 0;
  while (from < query.size()) {
    size_t amp = query.find('&', from);
    if (amp == std::string::npos) amp = query.size();
    std::string piece = query.substr(from, amp - from);
    from = amp + 1;
    if (piece.empty()) continue;
    // Plus signs become blanks before the decoding, so that a plus sent as %2B survives as a plus.
    for (char& c : piece)
      if (c == '+') c = ' ';
    size_t eq = piece.find('=');
    std::string key = percentDecode(piece.substr(0, eq));
    // A key sent twice keeps its last value, and a key without "=" gets an empty one.
    out[key] = eq == std::string::npos ? std::string() : percentDecode(piece.substr(eq + 1));
  }
  return out;
}

// Builds the value of the Allow header. A GET route answers HEAD too, so both are named; sorting
// first brings duplicates together, which std::unique needs to remove them.
std::string allowed(const std::vector<const Route*>& routes) {
  std::vector<std::string> methods;
  for (const Route* r : routes) {
    methods.emplace_back(r->method);
    if (std::string(r->method) == "GET") methods.emplace_back("HEAD");
  }
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string text;
  for (const std::string& m : methods) text += (text.empty() ? "" : ", ") + m;
  return text;
}

int historyLimit(const Request& r) {
  auto it = r.query.find("limit");
  if (it == r.query.end()) return Status::kHistorySize;
  const std::string& v = it->second;
  // The check for at most three digits comes before std::stoi, which therefore gets neither an
  // empty text nor a number too large for int.
  if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos)
    throw ApiError(400, "badParameter", "limit takes a number from 1 to 100");
  int n = std::stoi(v);
  if (n < 1 || n > Status::kHistorySize) throw ApiError(400, "badParameter", "limit takes a number from 1 to 100");
  return n;
}

// Inspections for anybody: one round in this many seconds; the
// administrator is not limited.
constexpr int kInspectionInterval = 30;
std::atomic<bool> inspectionRunning{false};  // one inspection at a time
Mutex inspectionMutex;
std::chrono::steady_clock::time_point lastInspection GUARDED_BY(inspectionMutex){};
// Tells "never inspected" apart from a recent inspection: a steady clock may count from boot, so
// the zero time in lastInspection could otherwise look less than an interval old.
bool inspectedOnce GUARDED_BY(inspectionMutex) = false;

// Checks the drive number first, then claims the single run, then applies the interval, so a bad
// parameter neither takes the run nor starts the interval. Without a drive parameter, 0 is passed
// on to inspectIdleDrives().
Response inspect(const Request& r) {
  int drive = 0;
  if (auto it = r.query.find("drive"); it != r.query.end()) {
    const std::string& v = it->second;
    if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos)
      throw ApiError(400, "badParameter", "drive takes a drive number");
    drive = std::stoi(v);
    if (drive < 1 || drive > static_cast<int>(config().writers().size()))
      throw ApiError(404, "unknownDrive", "no drive " + v);
  }
  // The exchange tests and claims the flag in one step, so of two simultaneous requests only one
  // goes on. The loser throws before endRun exists and so cannot clear the winner's flag.
  if (inspectionRunning.exchange(true)) {
    ApiError busy(429, "inspectionRunning", "an inspection is running; ask again when it has ended");
    busy.headers.emplace_back("Retry-After", "5");
    throw busy;
  }
  // Clears the flag on every way out from here, including the tooOften refusal and an exception
  // from the inspection; otherwise all later inspections would be refused.
  struct EndRun {
    ~EndRun() { inspectionRunning.store(false); }
  } endRun;
  {
    MutexLock lock(inspectionMutex);
    auto now = std::chrono::steady_clock::now();
    if (!r.admin && inspectedOnce) {
      // The cast drops fractions: 12.4 seconds after the last start, 17.6 are left and Retry-After
      // says 17. With less than a whole second left the result is 0 and the request passes.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(lastInspection +
                                                                   std::chrono::seconds(kInspectionInterval) - now)
                      .count();
      if (left > 0) {
        ApiError later(429, "tooOften",
                       "drives are inspected at most every " + std::to_string(kInspectionInterval) +
                           " seconds for anybody; the administrator is not limited");
        later.headers.emplace_back("Retry-After", std::to_string(left));
        throw later;
      }
    }
    // The interval counts from the start of a run, and an administrator's run restarts it for
    // everybody else.
    lastInspection = now;
    inspectedOnce = true;
  }
  std::vector<InspectionOutcome> outcomes = inspectIdleDrives(drive);
  Json d;
  Json list = Json::array();
  for (const InspectionOutcome& o : outcomes)
    // A failure's text names devices and tools: it goes to the log only.
    list.push_back({{"drive", o.drive}, {"outcome", o.outcome}});
  d["inspected"] = std::move(list);
  d["drives"] = drivesDocument(r.admin);
  return json(text(d));
}

// A body the read endpoints do not use is read all the same, so that the
// answer is not cut off by the peer's unread bytes.
constexpr long long kMaxReadBody = 1 << 20;

// The body of a route that does not stream it, read within the time a
// browser has for a posted body.
void readText(Request& r, long long limit) {
  if (!r.body || r.contentLength <= 0) return;
  // A body over the limit is not an error here: it is flagged and left unread, and dispatch()
  // still goes on to the handler, which sees the flag.
  if (r.contentLength > limit) {
    r.bodyTooLarge = true;
    return;
  }
  // The go-ahead is sent only after the length check, so a client that waits for it is not asked
  // for a body that is too large.
  if (r.expectContinue && r.sendContinue) r.sendContinue();
  r.text.resize(static_cast<size_t>(r.contentLength));
  r.body->setDeadline(InputStream::Clock::now() + std::chrono::seconds(HTTPServer::readTimeout()));
  size_t got = 0;
  while (got < r.text.size()) {
    ssize_t n = r.body->read(r.text.data() + got, r.text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The deadline is for this body alone; the stream belongs to the connection and must not keep
  // it. If the read ended early, the text is cut to what arrived, without an error.
  r.body->setDeadline(std::nullopt);
  r.text.resize(got);
}

std::vector<Route> makeRoutes() {
  std::vector<Route> table = {
      {"GET", "/api/v1/status", {}, [](const Request& r) { return json(text(statusDocument(r.admin))); }},
      {"GET", "/api/v1/drives", {}, [](const Request& r) { return json(text(drivesDocument(r.admin))); }},
      {"POST", "/api/v1/drives/inspect", {"drive"}, inspect},
      {"GET", "/api/v1/jobs", {}, [](const Request&) { return json(text(jobsDocument())); }},
      {"GET",
       "/api/v1/jobs/{id}",
       {},
       [](const Request& r) {
         long long id = jobIdOf(r.params.at(0));
         if (std::optional<JobRecord> job = jobs().find(id)) return json(text(jobDocument(*job)));
         Json old = jobFromHistory(id);
         if (old.is_null()) throw ApiError(404, "unknownJob", "no job " + std::to_string(id));
         return json(text(old));
       }},
      {"GET", "/api/v1/queue", {}, [](const Request&) { return json(text(queueDocument())); }},
      {"GET",
       "/api/v1/history",
       {"limit"},
       [](const Request& r) { return json(text(historyDocument(historyLimit(r)))); }},
      {"GET", "/api/v1/statistics", {}, [](const Request&) { return json(text(statisticsDocument())); }},
      {"GET",
       "/metrics",
       {},
       [](const Request&) {
         Response m;
         m.contentType = "text/plain; version=0.0.4; charset=utf-8";
         m.body = metricsText();
         return m;
       }},
  };
  // The work routes must be in the table before the index texts are made below, or the index would
  // not name them.
  for (Route& r : workRoutes()) table.push_back(std::move(r));
  // The index names every route the port answers.
  auto indexOf = [&table](bool mainPort) {
    Json index;
    Json list = Json::array();
    for (const Route& r : table)
      if (mainPort || !r.work) list.push_back({{"method", r.method}, {"path", r.pattern}});
    index["routes"] = std::move(list);
    return text(index);
  };
  // indexOf refers to the local table and must not outlive this function, so both texts are made
  // now and the handler captures the finished strings by value.
  std::string mainIndex = indexOf(true);
  std::string statusIndex = indexOf(false);
  table.push_back({"GET", "/api/v1", {}, [mainIndex, statusIndex](const Request& r) {
                     return json(r.mainPort ? mainIndex : statusIndex);
                   }});
  return table;
}

}  // namespace

// Compares the path without its query and needs a whole segment: "/api" and "/api/x" belong here,
// "/apix" does not.
bool isApiPath(const std::string& uri) {
  std::string path = uri.substr(0, uri.find('?'));
  return path == "/api" || path.rfind("/api/", 0) == 0 || path == "/metrics" || path == "/metrics/";
}

// Built on the first call; the language makes that initialisation happen once even when several
// threads arrive together. The table is constant afterwards, so the pointers dispatch() takes into
// it stay valid.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = makeRoutes();
  return table;
}

Response json(const std::string& body, int status) {
  Response r;
  r.status = status;
  r.body = body;
  return r;
}

Response errorResponse(int status, const std::string& code, const std::string& message) {
  Json d;
  d["error"] = {{"status", status}, {"code", code}, {"message", message}};
  return json(text(d), status);
}

long long jobIdOf(const std::string& value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
    throw ApiError(400, "badJobId", "a job number is made of digits, not \"" + value.substr(0, 40) + "\"");
  // The length test must come first: twelve digits always fit a long long, so std::stoll cannot
  // overflow. Leading zeros count towards the twelve.
  if (value.size() > 12 || std::stoll(value) > JobRegistry::kMaxId || std::stoll(value) == 0)
    throw ApiError(400, "badJobId", "no job number: " + value.substr(0, 40));
  return std::stoll(value);
}

// Returns the decoded text after "Basic ", whose case does not matter, or nothing when the scheme
// is another or a character is outside the Base64 alphabet. An empty coded part gives an empty
// string, not nothing.
std::optional<std::string> basicCredentials(const std::string& authorization) {
  std::string value = authorization;
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  if (value.size() < 6 || ::strncasecmp(value.c_str(), "Basic ", 6) != 0) return std::nullopt;
  std::string coded;
  for (char c : value.substr(6))
    if (c != ' ') coded += c;
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  size_t i = 0;
  for (; i < coded.size() && coded[i] != '='; ++i) {
    size_t v = kAlphabet.find(coded[i]);
    if (v == std::string::npos) return std::nullopt;
    // Each character adds six bits, and a byte is taken from the top as soon as eight are there.
    // For "YTpi" the count runs 6, 12, 10, 8, which yields "a:b" with no bits left. Older bits
    // that stay in the variable are masked off.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // After the first "=" only more of them may follow. Their number is not checked, and padding may
  // be missing altogether.
  for (; i < coded.size(); ++i)
    if (coded[i] != '=') return std::nullopt;
  return out;
}

// Only the password counts; the user name is ignored. It starts after the first colon, so later
// colons belong to it, and without a colon the whole text is taken. An empty password is refused
// before the configuration is asked.
bool isAdministrator(const std::string& authorization) {
  std::optional<std::string> credentials = basicCredentials(authorization);
  if (!credentials) return false;
  size_t colon = credentials->find(':');
  std::string password = colon == std::string::npos ? *credentials : credentials->substr(colon + 1);
  if (password.empty()) return false;
  try {
    return config().checkAdminPassword(String(password));
  } catch (const Exception&) {
    // A check that fails with an Exception counts as "not the administrator" and does not turn the
    // request into a 500.
    return false;
  }
}

// The method is put in upper case because dispatch() compares it exactly. The path stays
// percent-coded for matches(), while the query is decoded here.
Request requestOf(const HTTPRequest& http, const std::string& peer) {
  Request r;
  r.method = http.method.str();
  for (char& c : r.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string uri = http.URI.str();
  size_t q = uri.find('?');
  r.path = uri.substr(0, q);
  if (q != std::string::npos) r.query = queryOf(uri.substr(q + 1));
  r.authorization = http.header("Authorization");
  r.peer = peer;
  // Copied only when the header was sent; otherwise the field keeps the default of Request.
  if (http.hasHeader("Content-Length")) r.contentLength = http.contentLength;
  r.chunked = ::strcasecmp(http.header("Transfer-Encoding").c_str(), "chunked") == 0;
  r.expectContinue = ::strcasecmp(http.header("Expect").c_str(), "100-continue") == 0;
  return r;
}

void answerHttp(const HTTPRequest& http, Socket& socket, PrintWriter& out, bool mainPort) {
  Request request = requestOf(http, socket.getPeerName().str());
  request.mainPort = mainPort;
  request.body = &socket.getInputStream();
  int fd = socket.getFd();
  // Writes the interim answer straight to the socket, past the PrintWriter, and without the
  // literal's closing zero byte. The body pointer and this descriptor are borrowed from the
  // socket, so the request must not outlive this call.
  request.sendContinue = [fd] {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    sys::writeAll(fd, kContinue, sizeof kContinue - 1);
  };
  Response r = dispatch(routes(), std::move(request));
  HTTPResponse response;
  response.setStatus(r.status);
  for (const auto& [name, value] : r.headers) response.addHeader(name, value);
  response.setBody(std::move(r.body), r.contentType.c_str());
  response.answer(http, socket, out);
}

Response dispatch(const std::vector<Route>& table, Request request) {
  try {
    std::vector<std::string> path = segmentsOf(request.path);
    std::vector<const Route*> found;
    const Route* chosen = nullptr;
    std::vector<std::string> params;
    for (const Route& route : table) {
      // On another port a work route is passed over before it can count as found, so asking for it
      // there gives 404 and not 405.
      if (route.work && !request.mainPort) continue;
      std::vector<std::string> p;
      if (!matches(route.pattern, path, p)) continue;
      // Every route that fits the path is collected, whatever its method: none gives 404, some
      // without the right method give 405 with their methods in Allow. Should several fit path and
      // method, the last in the table wins.
      found.push_back(&route);
      std::string m = route.method;
      if (m == request.method || (m == "GET" && request.method == "HEAD")) {
        chosen = &route;
        params = std::move(p);
      }
    }
    if (found.empty()) throw ApiError(404, "notFound", "no such endpoint: " + request.path.substr(0, 200));
    if (!chosen) {
      ApiError wrong(405, "methodNotAllowed", request.method.substr(0, 20) + " is not allowed here");
      wrong.headers.emplace_back("Allow", allowed(found));
      throw wrong;
    }
    // A query key the route does not list is refused, not ignored, and the answer names the known
    // ones. This happens before the body is read.
    for (const auto& [key, value] : request.query) {
      if (std::find(chosen->queryKeys.begin(), chosen->queryKeys.end(), key) != chosen->queryKeys.end()) continue;
      std::string known;
      for (const std::string& k : chosen->queryKeys) known += (known.empty() ? "" : ", ") + k;
      throw ApiError(400, "unknownParameter",
                     "unknown query parameter \"" + key.substr(0, 40) + "\"" +
                         (known.empty() ? " (this endpoint takes none)" : " (known: " + known + ")"));
    }
    request.params = std::move(params);
    // A streaming route gets its body unread and has to send the go-ahead itself. For the others
    // the body is read before the credentials are checked, so a refusal by checkVisitor() comes
    // after the read.
    if (!chosen->streams) readText(request, chosen->work ? kMaxText : kMaxReadBody);
    // For work routes the authorization is handed on unexamined and admin is not set here.
    if (!chosen->work && !request.authorization.empty()) {
      request.admin = isAdministrator(request.authorization);
      // A visit's token, an account's password: the view of anybody.
      if (!request.admin) checkVisitor(request);
    }
    Response response = chosen->handler(request);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  } catch (const ApiError& e) {
    Response r = errorResponse(e.status, e.code, e.what());
    r.headers = e.headers;
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  } catch (const Exception& e) {
    // The details go to the log only; the client gets a fixed text.
    theLog.write(2, String::tmp + "api " + request.path.substr(0, 200).c_str() + ": " + e.message);
    return errorResponse(500, "internal", "the server could not answer (see its log)");
  } catch (const std::exception& e) {
    theLog.write(2, String::tmp + "api " + request.path.substr(0, 200).c_str() + ": " + e.what());
    return errorResponse(500, "internal", "the server could not answer");
  }
}

}  // namespace api
