// Uploads of the web API: a body goes into the spool as it arrives, in
// pieces that the protocol's putFileContinue / putTrack continue announce,
// never whole in memory. A body that ends before its Content-Length
// leaves nothing of itself: the file or track is removed.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/Exception.h"
#include "core/Files.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "store/Session.h"
#include "store/Store.h"
#include "web/JsonViews.h"
#include "web/VisitTable.h"
#include "web/WorkApi.h"

namespace api {
namespace {

// Bytes announced per command: few round trips, and a broken body wastes
// at most this much padding.
constexpr long long kPiece = 16LL << 20;
constexpr size_t kBuffer = 1 << 20;
// Longest component a file system takes.
constexpr size_t kMaxComponent = 255;

// Marks the visit as uploading into a session while it lives.
class UploadMark {
 public:
  UploadMark(Visit& visit, std::string session) : visit_(visit), session_(std::move(session)) {
    visit_.beginUpload(session_);
  }
  ~UploadMark() { visit_.endUpload(session_); }
  UploadMark(const UploadMark&) = delete;
  UploadMark& operator=(const UploadMark&) = delete;

 private:
  Visit& visit_;
  std::string session_;
};

long long uploadLength(const Request& r) {
  if (r.chunked || r.contentLength < 0)
    throw ApiError(411, "lengthRequired", "an upload needs its Content-Length (chunked bodies are not taken)");
  return r.contentLength;
}

// The room check of the protocol's uploads, for the whole body at once.
void checkRoom(const Visit& v, const std::string& id, long long bytes) {
  try {
    Store::SessionInfo info = store().getSessionInfo(String(v.owner()), String(id));
    Session::checkRoom(store(), info.sizeInKBytes, bytes);
  } catch (const Exception& e) {
    throw ApiError(413, "tooLarge", e.message.str());
  }
}

int octalMode(const Request& r, int fallback) {
  auto it = r.query.find("mode");
  if (it == r.query.end()) return fallback;
  const std::string& v = it->second;
  if (v.empty() || v.size() > 4 || v.find_first_not_of("01234567") != std::string::npos)
    throw ApiError(400, "badParameter", "mode takes permission bits in octal (644)");
  return std::stoi(v, nullptr, 8);
}

long long modificationTime(const Request& r) {
  auto it = r.query.find("mtime");
  if (it == r.query.end()) return static_cast<long long>(std::time(nullptr));
  const std::string& v = it->second;
  if (v.empty() || v.size() > 11 || v.find_first_not_of("0123456789") != std::string::npos)
    throw ApiError(400, "badParameter", "mtime takes seconds since 1970");
  return std::stoll(v);
}

std::string octalText(int mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}

struct Streamed {
  bool complete = false;
  bool bodyEnded = false;       // the body ended before its length
  ProtocolLink::Reply refusal;  // a piece the protocol refused (final set)
  long long received = 0;
};

// Sends the body in pieces, each announced by the command commandOf
// makes (first: the first piece). A body that ends early is padded to
// the piece announced, so that the connection stays in step.
template <typename CommandOf>
Streamed stream(const Request& r, ProtocolLink& link, long long length, CommandOf commandOf) {
  Streamed s;
  std::vector<char> buffer;
  // What the request's reader took in of the body goes first; the rest
  // is read straight from the socket. (Splicing it through a pipe into the
  // connection's Unix socket measured slower than this copy.)
  std::string early = r.body ? r.body->takeBuffered() : std::string();
  bool ended = false;
  for (long long left = length, piece; left > 0; left -= piece) {
    piece = std::min(left, kPiece);
    link.sendLine(commandOf(piece, left == length));
    long long moved = 0;
    while (!ended && moved < piece && link.alive()) {
      long long want = piece - moved;
      if (!early.empty()) {
        size_t n = static_cast<size_t>(std::min<long long>(want, static_cast<long long>(early.size())));
        link.send(early.data(), n);
        early.erase(0, n);
        moved += static_cast<long long>(n);
        continue;
      }
      if (buffer.empty()) buffer.resize(kBuffer);
      ssize_t got = r.body ? r.body->read(buffer.data(), static_cast<size_t>(std::min<long long>(
                                                             want, static_cast<long long>(buffer.size()))))
                           : 0;
      if (got <= 0) {
        ended = true;
        break;
      }
      link.send(buffer.data(), static_cast<size_t>(got));
      moved += got;
    }
    s.received += moved;
    if (moved < piece) {
      // The connection must get every byte announced.
      buffer.assign(kBuffer, '\0');
      for (long long pad = piece - moved; pad > 0 && link.alive();) {
        size_t n = static_cast<size_t>(std::min<long long>(pad, static_cast<long long>(buffer.size())));
        link.send(buffer.data(), n);
        pad -= static_cast<long long>(n);
      }
    }
    s.bodyEnded = ended;
    ProtocolLink::Reply reply = link.readReply();
    if (!reply.ok()) {
      s.refusal = std::move(reply);
      return s;
    }
    if (ended) return s;
  }
  s.complete = true;
  return s;
}

[[noreturn]] void incomplete(const Streamed& s, long long length, const char* what) {
  throw ApiError(400, "incompleteBody",
                 "the body ended after " + std::to_string(s.received) + " of " + std::to_string(length) +
                     " bytes: the " + what + " was removed");
}

int trackCount(ProtocolLink& link, const std::string& id) {
  for (const std::string& line : must(link, "getSessionInfo " + argumentOf(id, "badName", "session id")).lines)
    if (line.rfind("HINT tracks ", 0) == 0) return std::atoi(line.c_str() + 12);
  return 0;
}

}  // namespace

std::string fileNameArgument(const std::string& name) {
  if (name.empty() || name == "/") throw ApiError(400, "badName", "invalid file name");
  if (name.front() == '/') throw ApiError(400, "badName", "an absolute file name: names are relative to the session");
  if (namesParent(name)) throw ApiError(400, "badName", "file name contains /../");
  size_t from = 0;
  while (from <= name.size()) {
    size_t slash = std::min(name.find('/', from), name.size());
    if (slash - from > kMaxComponent) throw ApiError(400, "badName", "file name too long");
    from = slash + 1;
  }
  return argumentOf(name, "badName", "file name");
}

Response putFile(const Request& r) {
  const std::string& id = r.params.at(0);
  std::string path = r.params.at(1);
  bool folder = !r.path.empty() && r.path.back() == '/';
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string name = fileNameArgument(path);
  int mode = octalMode(r, folder ? 0755 : 0644);
  long long mtime = modificationTime(r);
  Caller c = callerOf(r, false);
  Visit& v = *c.visit;
  if (folder) {
    if (r.contentLength > 0 || r.chunked) throw ApiError(400, "badBody", "a folder is made with an empty body");
    c.lock = std::unique_lock(v.mutex);
    ProtocolLink& link = linkOf(v);
    openSessionOf(v, link, id);
    must(link, "mkdir " + name + " " + octalText(mode) + " " + std::to_string(mtime));
    return json(text(Json{{"path", path + "/"}, {"sizeBytes", 0}}), 201);
  }
  long long length = uploadLength(r);
  // Marked before waiting for the visit: a burn asked for meanwhile is
  // refused, not run between two files.
  UploadMark mark(v, id);
  c.lock = std::unique_lock(v.mutex);
  ProtocolLink& link = linkOf(v);
  openSessionOf(v, link, id);
  checkRoom(v, id, length);
  if (r.expectContinue && r.sendContinue) r.sendContinue();
  must(link, "putFileStart " + name);
  Streamed s = stream(r, link, length,
                      [](long long piece, bool) { return "putFileContinue " + std::to_string(piece); });
  if (!s.complete) {
    link.command("remove " + name);
    if (!link.alive()) refuse({});
    if (!s.bodyEnded) refuse(s.refusal);
    theLog.write(3, String::tmp + "api: upload of " + name + " broke off after " + s.received + " bytes");
    incomplete(s, length, "file");
  }
  must(link, "putFileEnd " + octalText(mode) + " " + std::to_string(mtime));
  return json(text(Json{{"path", path}, {"sizeBytes", length}}), 201);
}

Response removeFile(const Request& r) {
  const std::string& id = r.params.at(0);
  std::string path = r.params.at(1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string name = fileNameArgument(path);
  Caller c = callerOf(r);
  Visit& v = *c.visit;
  ProtocolLink& link = linkOf(v);
  openSessionOf(v, link, id);
  // The protocol's remove takes a name that is not there as done.
  if (!holdsPath(link, id, path)) throw ApiError(404, "unknownFile", "cannot remove " + path);
  must(link, "remove " + name);
  return json(text(Json{{"removed", path}}));
}

Response addTrack(const Request& r) {
  const std::string& id = r.params.at(0);
  auto it = r.query.find("type");
  std::string type = it == r.query.end() ? std::string() : it->second;
  if (type != "wav" && type != "mp3" && type != "ogg" && type != "iso")
    throw ApiError(400, "badParameter", "type takes wav, mp3, ogg or iso");
  long long length = uploadLength(r);
  if (length == 0) throw ApiError(400, "badBody", "a track needs a body");
  Caller c = callerOf(r, false);
  Visit& v = *c.visit;
  UploadMark mark(v, id);
  c.lock = std::unique_lock(v.mutex);
  ProtocolLink& link = linkOf(v);
  openSessionOf(v, link, id);
  checkRoom(v, id, length);
  int before = trackCount(link, id);
  if (r.expectContinue && r.sendContinue) r.sendContinue();
  Streamed s = stream(r, link, length, [&](long long piece, bool first) {
    return "putTrack " + (first ? type : std::string("continue")) + " " + std::to_string(piece);
  });
  if (!s.complete) {
    // Only a track this upload began is dropped.
    if (link.alive() && trackCount(link, id) > before) link.command("dropTrack");
    if (!link.alive()) refuse({});
    // Padding makes no track a decoder takes: the body's end is the cause.
    if (!s.bodyEnded) refuse(s.refusal);
    theLog.write(3, String::tmp + "api: upload of a track broke off after " + s.received + " bytes");
    incomplete(s, length, "track");
  }
  int track = trackCount(link, id);
  return json(text(Json{{"track", track}, {"type", type}, {"sizeBytes", length}}), 201);
}

}  // namespace api
