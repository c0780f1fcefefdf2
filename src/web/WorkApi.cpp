// The working half of the web API: visits, sessions and jobs. Uploads are
// in WorkUploads.cpp.
#include "web/WorkApi.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <strings.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "web/JsonViews.h"
#include "web/VisitTable.h"

namespace api {
namespace {

// How the protocol's refusals are told over HTTP; the first entry whose
// text the refusal contains decides, anything else is 400 "refused".
struct Refusal {
  const char* text;
  int status;
  const char* code;
};
// Texts are matched with case: "Cannot remove an active session." is a busy session (409), "cannot
// remove " an unknown file (404). An entry whose text contains another's must stand before it to
// be reached.
const Refusal kRefusals[] = {
    {"Anonymous use is not permitted.", 403, "anonymousNotAllowed"},
    {"Unknown user.", 401, "loginFailed"},
    {"Invalid password.", 401, "loginFailed"},
    {"Too many failed logins", 401, "loginFailed"},
    {"Not logged in.", 401, "loginRequired"},
    {"The session ID is already active.", 409, "sessionBusy"},
    {"Cannot remove an active session.", 409, "sessionBusy"},
    {"Cannot get session directory.", 404, "unknownSession"},
    {"no session ", 404, "unknownSession"},
    {"session to big", 413, "tooLarge"},
    {"spool area full", 413, "tooLarge"},
    {"out of disk space", 413, "tooLarge"},
    {"file to big", 413, "tooLarge"},
    {"file name contains", 400, "badName"},
    {"invalid file name", 400, "badName"},
    {"session name too long", 400, "badName"},
    {"invalid session name", 400, "badName"},
    {"cannot remove ", 404, "unknownFile"},
    {"no job ", 404, "unknownJob"},
    {" is not yours", 403, "notYours"},
    {" has ended", 409, "jobEnded"},
    {" users (the maximum) are already connected", 503, "tooManyConnections"},
    {"too many users at the same time", 503, "tooManyConnections"},
    {"Server Configuration Error", 503, "serverError"},
};

// Returns empty when the header is not of the Bearer scheme, so that callers go on to Basic. A
// Bearer header with only blanks after the scheme gives "-", which matches no token of 32 digits:
// the request ends in unknownToken and is not taken for one without a token.
std::string bearerToken(const std::string& authorization) {
  std::string value = authorization;
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  if (value.size() < 7 || ::strncasecmp(value.c_str(), "Bearer ", 7) != 0) return {};
  value.erase(0, 7);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value.empty() ? std::string("-") : value;
}

ApiError unknownToken() {
  ApiError e(401, "unknownToken", "the token is unknown: wrong, expired, or from before a restart; log in again");
  e.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"ARDserver\"");
  return e;
}

// Where requireTLSForPasswords is on, passwords come over TLS only. (A
// server without that setting takes them on any connection.)
void requirePasswordsAllowed(const Request& r) {
  bool required = false;
  try {
    required = config().getActiveBoolean(BoolKey("requireTLSForPasswords"));
  } catch (const Exception&) {
  }
  if (required && !r.tls) throw ApiError(403, "tlsRequired", "passwords are accepted over TLS only on this server");
}

// refuse throws, so a link that comes back from here has had its greeting accepted; a refused one
// is destroyed on the way out.
std::unique_ptr<ProtocolLink> newLink(const ProtocolLink::Identity& who) {
  auto link = std::make_unique<ProtocolLink>(who);
  if (!link->greeting().ok()) refuse(link->greeting());
  return link;
}

// An account's visit, logged in on a new connection.
std::shared_ptr<Visit> loginVisit(const std::string& user, const std::string& password, const std::string& peer) {
  ProtocolLink::Identity who;
  who.peer = peer;
  auto visit = std::make_shared<Visit>(user, "", peer);
  who.visit = visit->key();
  std::unique_ptr<ProtocolLink> link = newLink(who);
  std::optional<std::string> u = ProtocolLink::argument(user);
  std::optional<std::string> p = ProtocolLink::argument(password);
  if (!u || !p || u->empty() || p->empty()) throw ApiError(401, "loginFailed", "Unknown user.");
  must(*link, "login " + *u + " " + *p);
  // The visit gets the link only after the login went through; if must throws, both are dropped.
  visit->link = std::move(link);
  return visit;
}

// fields lists the names a request may use; any other is refused, so a misspelt option does not
// pass unnoticed. A blank body counts as an empty object, for requests whose fields are all
// optional. Types are checked later, by textField, flagField and numberField.
Json bodyOf(const Request& r, std::initializer_list<const char*> fields) {
  if (r.bodyTooLarge) throw ApiError(400, "badBody", "the body is larger than 64 KiB");
  if (r.text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json body = Json::parse(r.text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw ApiError(400, "badBody", "the body is not a JSON object");
  for (const auto& [key, value] : body.items()) {
    bool known = false;
    for (const char* f : fields) known = known || key == f;
    if (!known) throw ApiError(400, "badOption", "unknown field \"" + key.substr(0, 40) + "\"");
  }
  return body;
}

// Absent and null both give no value, and the caller picks the default; a value of another type is
// an error. The same holds for flagField and numberField.
std::optional<std::string> textField(const Json& body, const char* name) {
  if (!body.contains(name) || body[name].is_null()) return std::nullopt;
  if (!body[name].is_string()) throw ApiError(400, "badOption", std::string(name) + " takes a text");
  return body[name].get<std::string>();
}

std::optional<bool> flagField(const Json& body, const char* name) {
  if (!body.contains(name) || body[name].is_null()) return std::nullopt;
  if (!body[name].is_boolean()) throw ApiError(400, "badOption", std::string(name) + " takes true or false");
  return body[name].get<bool>();
}

// Both bounds are included. 2.0 is refused although it is whole, as it is parsed as a
// floating-point value. An unsigned number too large for long long turns negative in get and so
// fails the low bound, which is 0 or 1 in the calls here.
std::optional<long long> numberField(const Json& body, const char* name, long long low, long long high) {
  if (!body.contains(name) || body[name].is_null()) return std::nullopt;
  const Json& v = body[name];
  if (!v.is_number_integer() || v.get<long long>() < low || v.get<long long>() > high)
    throw ApiError(400, "badOption",
                   std::string(name) + " takes a whole number from " + std::to_string(low) + " to " +
                       std::to_string(high));
  return v.get<long long>();
}

std::string sessionArgument(const std::string& id) { return argumentOf(id, "badName", "session id"); }

// setVolumeID, setWriteProtection and setAcceptKey decode their argument
// twice.
std::string twiceEncoded(const std::string& text, const char* what) {
  return argumentOf(argumentOf(text, "badOption", what), "badOption", what);
}

// Pads with zeros to at least four digits: connection 42 has the session "0042", while 12345 stays
// as it is.
std::string fourDigits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", n);
  return buf;
}

struct SessionLine {
  int files = 0;
  int tracks = 0;
  long long kib = 0;
  std::string id;
};

// "listSessions -l": "files tracks KiB time id" per session.
std::vector<SessionLine> sessionLines(ProtocolLink& link) {
  std::vector<SessionLine> out;
  for (const std::string& line : must(link, "listSessions -l").lines) {
    SessionLine s;
    long long mtime = 0;
    int used = 0;
    // %n stores how far the scan came and is not counted in sscanf's result, so four is the full
    // count; used stays 0 when the scan stops before it. In "HINT 3 0 120 1700000000 demo" used is
    // 24 and the rest, "demo", is the id. Lines of another form are skipped.
    if (std::sscanf(line.c_str(), "HINT %d %d %lld %lld %n", &s.files, &s.tracks, &s.kib, &mtime, &used) < 4 ||
        used == 0)
      continue;
    s.id = line.substr(static_cast<size_t>(used));
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<SessionLine> sessionLine(ProtocolLink& link, const std::string& id) {
  for (SessionLine& s : sessionLines(link))
    if (s.id == id) return s;
  return std::nullopt;
}

Json sessionSummary(const SessionLine& s) {
  return {{"id", s.id}, {"files", s.files}, {"tracks", s.tracks}, {"sizeBytes", s.kib * 1024}};
}

// The entries of "listSession ID" (server/SessionCommands.cpp).
Json entriesOf(ProtocolLink& link, const std::string& id) {
  Json entries = Json::array();
  for (const std::string& line : must(link, "listSession " + sessionArgument(id)).lines) {
    char kind = 0;
    long long size = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "HINT %c %lld %n", &kind, &size, &used) < 2 || used == 0) continue;
    std::string rest = line.substr(static_cast<size_t>(used));
    Json e;
    Json seconds = nullptr;
    const char* type = "raw";
    switch (kind) {
      case 'd': type = "directory"; break;
      case 'f': type = "file"; break;
      case 'l': type = "link"; break;
      case 'i': type = "image"; break;
      case 'a': {
        type = "audio";
        // The length stands after the last blank: "song 10" gives 10 seconds and the name "song".
        // Without a blank, seconds stays null and the name is whole.
        size_t blank = rest.rfind(' ');
        if (blank != std::string::npos) {
          seconds = std::atoll(rest.c_str() + blank + 1);
          rest.resize(blank);
        }
        break;
      }
      default: break;
    }
    e["type"] = type;
    e["path"] = ProtocolLink::decodeName(rest);
    e["sizeBytes"] = size;
    e["seconds"] = seconds;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

// Compares path whole with the decoded paths of entriesOf; each call asks the protocol for the
// list again.
bool holdsPath(ProtocolLink& link, const std::string& id, const std::string& path) {
  for (const Json& e : entriesOf(link, id))
    if (e["path"] == path) return true;
  return false;
}

namespace {

Json sessionDocument(Visit& v, ProtocolLink& link, const std::string& id) {
  std::optional<SessionLine> s = sessionLine(link, id);
  // An anonymous visit sees its own open session and no other; somebody else's session gets the
  // same answer as one that does not exist.
  if (!s || (v.anonymous() && id != v.openSession)) throw ApiError(404, "unknownSession", "no session " + id);
  Json d = sessionSummary(*s);
  d["entries"] = entriesOf(link, id);
  return d;
}

// --- visits ------------------------------------------------------------------------

Response login(const Request& r) {
  Json body = bodyOf(r, {"user", "password", "anonymous", "name"});
  std::shared_ptr<Visit> visit;
  if (flagField(body, "anonymous").value_or(false)) {
    std::string name = textField(body, "name").value_or("");
    if (name.size() > 32 ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._") != std::string::npos)
      throw ApiError(400, "badOption", "name takes up to 32 letters, digits, \".\" and \"_\"");
    // The identity the protocol's "user" command makes: system-user-host.
    std::string id = "web-" + (name.empty() ? std::string() : name + "-") + r.peer;
    // With the name "lab" and the peer "host" the id is "web-lab-host", without a name "web-host".
    visit = std::make_shared<Visit>("", id, r.peer);
    // The access rule of anonymous clients answers the first command.
    must(linkOf(*visit), "noop");
  } else {
    std::optional<std::string> user = textField(body, "user");
    std::optional<std::string> password = textField(body, "password");
    if (!user || !password) throw ApiError(400, "badOption", "user and password, or anonymous, are needed");
    requirePasswordsAllowed(r);
    // In both branches a refusal throws before visits().add, so a failed login leaves no entry in
    // the table. Until then no other thread can reach the visit, so its link is used without its
    // mutex.
    visit = loginVisit(*user, *password, r.peer);
  }
  std::string token = visits().add(visit);
  if (token.empty()) throw ApiError(503, "tooManyVisits", "the server has no room for another visit now");
  theLog.write(3, String::tmp + "api: " + visit->key().c_str() + " of " + visit->user().c_str() + " from " +
                      r.peer.c_str() + " begins");
  Json d = {{"token", token},
            {"user", visit->user()},
            {"anonymous", visit->anonymous()},
            {"idleSeconds", VisitTable::idleSeconds()}};
  return json(text(d), 201);
}

Response logout(const Request& r) {
  std::string token = bearerToken(r.authorization);
  if (!token.empty()) {
    // find comes first so that a wrong or expired token is answered with 401; remove alone would
    // say nothing. A request still under way holds the visit by its own pointer and can finish.
    if (!visits().find(token)) throw unknownToken();
    visits().remove(token);
  } else {
    callerOf(r);  // Basic: checked, and nothing is kept anyway
  }
  return json(text(Json{{"loggedOut", true}}));
}

Response visitDocument(const Request& r) {
  Caller c = callerOf(r);
  Visit& v = *c.visit;
  Json d = {{"user", v.user()},
            {"anonymous", v.anonymous()},
            {"idleSeconds", VisitTable::idleSeconds()},
            {"session", v.openSession.empty() ? Json(nullptr) : Json(v.openSession)},
            {"jobs", v.jobs}};
  return json(text(d));
}

// --- sessions ----------------------------------------------------------------------

Response listSessions(const Request& r) {
  Caller c = callerOf(r);
  Visit& v = *c.visit;
  // linkOf has to run before openSession is read: it clears the id when it replaces a dead
  // connection.
  ProtocolLink& link = linkOf(v);
  Json list = Json::array();
  for (const SessionLine& s : sessionLines(link))
    if (!v.anonymous() || s.id == v.openSession) list.push_back(sessionSummary(s));
  return json(text(list));
}

Response createSession(const Request& r) {
  Json body = bodyOf(r, {"id", "keep"});
  std::optional<std::string> id = textField(body, "id");
  bool keep = flagField(body, "keep").value_or(false);
  if (id && id->empty()) throw ApiError(400, "badOption", "id takes a session name");
  Caller c = callerOf(r);
  Visit& v = *c.visit;
  ProtocolLink& link = linkOf(v);
  std::string line = keep ? "openSession" : "newSession";
  // An id sent by an anonymous visit is not used; its session goes by the connection's number.
  bool named = id && !v.anonymous();
  if (named) line += " " + sessionArgument(*id);
  // Cleared before the command, so that a refusal does not leave the visit naming a session that
  // may be closed by now.
  v.openSession.clear();
  must(link, line);
  v.openSession = named ? *id : fourDigits(link.connectionNo());
  return json(text(sessionDocument(v, link, v.openSession)), 201);
}

Response getSession(const Request& r) {
  Caller c = callerOf(r);
  Visit& v = *c.visit;
  return json(text(sessionDocument(v, linkOf(v), r.params.at(0))));
}

Response removeSession(const Request& r) {
  const std::string& id = r.params.at(0);
  Caller c = callerOf(r);
  Visit& v = *c.visit;
  ProtocolLink& link = linkOf(v);
  if (v.anonymous()) {
    if (id != v.openSession) throw ApiError(404, "unknownSession", "no session " + id);
    // An anonymous session goes with its connection, as a client's does.
    v.link.reset();
    // The reference link is dead from here on; the next request gets a new connection from linkOf.
    v.openSession.clear();
  } else {
    // A session open on this link is closed first, as the protocol refuses to remove an active
    // one.
    if (v.openSession == id) {
      must(link, "closeSession");
      v.openSession.clear();
    }
    must(link, "removeSession " + sessionArgument(id));
  }
  return json(text(Json{{"removed", id}}));
}

// --- jobs -----------------------------------------------------------------------------

// The options a job takes, sent as the protocol's set commands.
void sendJobOptions(ProtocolLink& link, const Json& body) {
  // Only what the body names is sent, and verify and blankFirst can be switched on but not off.
  // The link must therefore start without options: burn sends resetOptions first, startJob uses a
  // new connection. The first refusal throws and leaves the later options unsent.
  if (auto medium = textField(body, "medium")) must(link, "setMedium " + argumentOf(*medium, "badOption", "medium"));
  if (auto speed = numberField(body, "speed", 0, 1000)) must(link, "setSpeed " + std::to_string(*speed));
  if (auto copies = numberField(body, "copies", 1, 1000000)) must(link, "setCopies " + std::to_string(*copies));
  if (auto drive = numberField(body, "drive", 0, 99)) must(link, "setWriter " + std::to_string(*drive));
  if (flagField(body, "verify").value_or(false)) must(link, "setVerify");
  if (flagField(body, "blankFirst").value_or(false)) must(link, "setBlankTOC");
}

// Looks for a line such as "HINT job 17", in the final line first and then in the others, and
// gives 17. 0 means that no line names a job, which callers treat as a failure.
long long acceptedJob(const ProtocolLink::Reply& reply) {
  auto number = [](const std::string& line) -> long long {
    long long id = 0;
    return std::sscanf(line.c_str(), "HINT job %lld", &id) == 1 ? id : 0;
  };
  if (long long id = number(reply.final)) return id;
  for (const std::string& line : reply.lines)
    if (long long id = number(line)) return id;
  return 0;
}

Response accepted(Visit& v, long long job, Json extra = Json::object()) {
  // Appending keeps the list oldest first; the visit's mutex must be held.
  v.jobs.push_back(job);
  Json d = {{"jobId", job}, {"job", "/api/v1/jobs/" + std::to_string(job)}};
  d.update(extra);
  return json(text(d), 202);
}

Response burn(const Request& r) {
  const std::string& id = r.params.at(0);
  Json body = bodyOf(r, {"medium", "speed", "copies", "drive", "verify", "multisession", "volumeId", "userId",
                         "acceptKey", "blankFirst", "joliet", "rockRidge", "dao", "overburn", "format", "dvdVideo",
                         "bootImage", "offline"});
  // An absent field does not equal false, so only an explicit "offline": false is refused.
  if (flagField(body, "offline") == false)
    throw ApiError(400, "badOption", "burns over the API are offline: the request returns when the job is accepted");
  // Taken without the mutex so that the check below can answer at once: an upload holds the mutex
  // until it ends, and waiting for it would delay the 409.
  Caller c = callerOf(r, false);
  Visit& v = *c.visit;
  // Not after the upload: a disc of half a session is no use to anybody.
  if (v.uploading(id)) throw ApiError(409, "sessionBusy", "session " + id + " is being uploaded");
  c.lock = std::unique_lock(v.mutex);
  ProtocolLink& link = linkOf(v);
  openSessionOf(v, link, id);
  ProtocolLink::Reply info = must(link, "getSessionInfo " + sessionArgument(id));
  if (info.lines == std::vector<std::string>{"HINT files 0", "HINT tracks 0"})
    throw ApiError(400, "refused", "empty session");
  // The connection outlives the request, so options of an earlier burn that was refused could
  // still be set on it.
  must(link, "resetOptions");
  sendJobOptions(link, body);
  std::optional<std::string> volume = textField(body, "volumeId");
  if (!volume && !v.anonymous()) volume = id;
  if (volume) must(link, "setVolumeID " + twiceEncoded(*volume, "volumeId"));
  if (auto key = textField(body, "acceptKey")) must(link, "setAcceptKey " + twiceEncoded(*key, "acceptKey"));
  if (auto key = textField(body, "userId")) must(link, "setWriteProtection " + twiceEncoded(*key, "userId"));
  if (auto boot = textField(body, "bootImage")) must(link, "setBootImage " + fileNameArgument(*boot));
  // Joliet and Rock Ridge are on unless the body says false; the options after them are off unless
  // it says true.
  if (flagField(body, "joliet").value_or(true)) must(link, "setJoliet");
  if (flagField(body, "rockRidge").value_or(true)) must(link, "setRockRidge");
  if (flagField(body, "dao").value_or(false)) must(link, "setDAO");
  if (flagField(body, "overburn").value_or(false)) must(link, "setOverburn");
  if (flagField(body, "format").value_or(false)) must(link, "setFormat");
  if (flagField(body, "dvdVideo").value_or(false)) must(link, "setDVDVideo");
  // The reverse of its field: without multisession, or with false, the command is sent.
  if (!flagField(body, "multisession").value_or(false)) must(link, "setCloseCD");
  // The protocol closes a session after its burn, whatever comes of it.
  v.openSession.clear();
  ProtocolLink::Reply started = must(link, "burnSession --reserveWriterOffline");
  long long job = acceptedJob(started);
  if (job == 0) throw ApiError(500, "internal", "the burn was started without a job number");
  // The link now belongs to the job: v.link is null after the move and the next linkOf makes a new
  // connection. link must not be used from then on, as the reaper may destroy the object as soon
  // as the job has ended.
  link.detach(job);
  visits().keepUntilJobEnds(std::move(v.link));
  return accepted(v, job, {{"session", id}});
}

// A copy or a blanking on a connection of its own: the visit's session
// stays where it is.
Response startJob(Visit& v, const Json& body, const std::string& command) {
  // Made with the visit's identity, as linkOf does it. If anything below throws, this link is
  // destroyed and the visit's own is untouched.
  std::unique_ptr<ProtocolLink> link = newLink(v.identity());
  sendJobOptions(*link, body);
  if (!link->sendLine(command)) refuse({});
  ProtocolLink::Reply started = link->readUntil("HINT job ");
  long long job = acceptedJob(started);
  if (job == 0) refuse(started);
  link->detach(job);
  visits().keepUntilJobEnds(std::move(link));
  return accepted(v, job);
}

Response copy(const Request& r) {
  Json body = bodyOf(r, {"medium", "speed", "copies", "drive", "verify", "blankFirst"});
  Caller c = callerOf(r);
  return startJob(*c.visit, body, "burnCopy");
}

Response blank(const Request& r) {
  Json body = bodyOf(r, {"medium", "drive", "mode"});
  std::string mode = textField(body, "mode").value_or("fast");
  // mode goes into the command line as it is, without argumentOf, so only these three words may
  // pass.
  if (mode != "fast" && mode != "all" && mode != "session")
    throw ApiError(400, "badOption", "mode takes \"fast\", \"all\" or \"session\"");
  Caller c = callerOf(r);
  return startJob(*c.visit, body, "blank " + mode);
}

Response cancel(const Request& r) {
  long long id = jobIdOf(r.params.at(0));
  Caller c = callerOf(r);
  // Whether the job may be cancelled is left to the protocol; kRefusals turns its answers into 404
  // (no such job), 403 (not yours) or 409 (has ended). The 202 below says that cancelling was
  // asked for, not that the job has stopped.
  must(linkOf(*c.visit), "cancelJob " + std::to_string(id));
  return json(text(Json{{"jobId", id}, {"cancelling", true}}), 202);
}

}  // namespace

// v is already moved from when the body runs, so the count goes through the member; the pointer
// must not be null.
Caller::Busy::Busy(std::shared_ptr<Visit> v) : visit(std::move(v)) { visit->requestBegins(); }

Caller::Busy::~Busy() {
  if (visit) visit->requestEnds();
}

// A token finds its visit in the table. Basic credentials log in anew for this request, and that
// visit is in no table: it lasts as long as the Caller holds it. Anything else is 401. With lock
// false the caller must take the mutex itself before it uses the link, as burn does.
Caller callerOf(const Request& r, bool lock) {
  Caller c;
  std::string token = bearerToken(r.authorization);
  if (!token.empty()) {
    c.visit = visits().find(token);
    if (!c.visit) throw unknownToken();
  } else if (std::optional<std::string> credentials = basicCredentials(r.authorization)) {
    // Split at the first colon, so a password may hold colons: "user:a:b" has the password "a:b".
    size_t colon = credentials->find(':');
    if (colon == std::string::npos) throw ApiError(401, "loginFailed", "Unknown user.");
    requirePasswordsAllowed(r);
    c.visit = loginVisit(credentials->substr(0, colon), credentials->substr(colon + 1), r.peer);
  } else {
    ApiError e(401, "loginRequired", "log in first (POST /api/v1/login), or send an account's credentials");
    e.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"ARDserver\"");
    throw e;
  }
  // Counted before the wait for the mutex, so sweep does not take the visit for idle while a
  // request queues behind a long upload.
  c.busy.emplace(c.visit);
  if (lock) c.lock = std::unique_lock(c.visit->mutex);
  return c;
}

// Returns when the request is allowed and throws when not. A known token passes, and find renews
// its idle time; credentials are tried by a real login on a new connection, dropped at once with
// the Caller.
void checkVisitor(const Request& r) {
  std::string token = bearerToken(r.authorization);
  if (!token.empty()) {
    if (!visits().find(token)) throw unknownToken();
    return;
  }
  try {
    callerOf(r, false);
  } catch (const ApiError& e) {
    // A full server or a password without TLS say so; anything else is
    // credentials that are nobody's.
    if (e.status == 503 || e.status == 403) throw;
    // The challenge is Basic here, not callerOf's Bearer, which makes a browser ask for a name and
    // password.
    ApiError refused(401, "unauthorized", "neither the administrator password nor an account's");
    refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"ARDserver\"");
    throw refused;
  }
}

// The caller holds the visit's mutex or is the only one to know the visit, as login is. The
// reference lasts until v.link is reset or moved away. If newLink throws, v.link stays null and
// the next call tries again.
ProtocolLink& linkOf(Visit& v) {
  if (!v.link || !v.link->alive()) {
    // A connection that ended took its automatic session with it.
    v.link.reset();
    v.openSession.clear();
    v.link = newLink(v.identity());
  }
  return *v.link;
}

// Does not return: must, newLink and startJob rely on it to stop them. The protocol's own message
// goes into the error beside the status and code.
void refuse(const ProtocolLink::Reply& reply) {
  if (reply.ended()) throw ApiError(500, "internal", "the server's protocol connection ended (see its log)");
  std::string message = reply.text();
  for (const Refusal& r : kRefusals)
    if (message.find(r.text) != std::string::npos) throw ApiError(r.status, r.code, message);
  throw ApiError(400, "refused", message);
}

ProtocolLink::Reply must(ProtocolLink& link, const std::string& line) {
  ProtocolLink::Reply reply = link.command(line);
  if (!reply.ok()) refuse(reply);
  return reply;
}

// The limit of 900 applies to the encoded form, not to the text the client sent. An empty text has
// its own message; the other reasons share one.
std::string argumentOf(const std::string& text, const char* code, const char* what) {
  std::optional<std::string> arg = ProtocolLink::argument(text);
  if (!arg || arg->empty() || arg->size() > 900)
    throw ApiError(
        400, code,
        std::string("the ") + what +
            (arg && arg->empty() ? " is empty" : " is too long, or holds a control character or invalid UTF-8"));
  return *arg;
}

void openSessionOf(Visit& v, ProtocolLink& link, const std::string& id) {
  if (v.openSession == id) return;
  // An anonymous visit has the one session its connection made; an
  // account its kept ones (openSession of another id would make one).
  if (v.anonymous() || !sessionLine(link, id)) throw ApiError(404, "unknownSession", "no session " + id);
  // Cleared first: if the command fails, the visit names no session, and the next request opens
  // one again instead of relying on a stale id.
  v.openSession.clear();
  must(link, "openSession " + sessionArgument(id));
  v.openSession = id;
}

// A part in braces reaches the handler in r.params, in order: a POST to /api/v1/sessions/demo/burn
// calls burn with "demo" as params.at(0).
std::vector<Route> workRoutes() {
  std::vector<Route> table = {
      {"POST", "/api/v1/login", {}, login, true},
      {"POST", "/api/v1/logout", {}, logout, true},
      {"GET", "/api/v1/visit", {}, visitDocument, true},
      {"GET", "/api/v1/sessions", {}, listSessions, true},
      {"POST", "/api/v1/sessions", {}, createSession, true},
      {"GET", "/api/v1/sessions/{id}", {}, getSession, true},
      {"DELETE", "/api/v1/sessions/{id}", {}, removeSession, true},
      {"PUT", "/api/v1/sessions/{id}/files/{*}", {"mode", "mtime"}, putFile, true, true},
      {"DELETE", "/api/v1/sessions/{id}/files/{*}", {}, removeFile, true},
      {"POST", "/api/v1/sessions/{id}/tracks", {"type"}, addTrack, true, true},
      {"POST", "/api/v1/sessions/{id}/burn", {}, burn, true},
      {"POST", "/api/v1/copy", {}, copy, true},
      {"POST", "/api/v1/blank", {}, blank, true},
      {"POST", "/api/v1/jobs/{id}/cancel", {}, cancel, true},
  };
  return table;
}

}  // namespace api
