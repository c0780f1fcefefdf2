// The working half of the web API (docs/api.md): log in, sessions,
// uploads of files and tracks, burn, copy, blank, cancel. Every request is
// carried out by the protocol: a visit's connection (web/ProtocolLink.h)
// is sent the commands a writing client would send, and their replies
// become the answer; the protocol's refusals keep their texts as the
// error's message. So the protocol's rules hold as they are.
//
// Credentials: a visit's token ("Authorization: Bearer"), or an account's
// HTTP Basic credentials, which log in anew for each request (a visit
// that ends with it). Passwords only where requireTLSForPasswords allows.
//
// Threads: each request on its HTTP connection's thread; the requests of
// one visit one after the other.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "web/Api.h"
#include "web/ProtocolLink.h"

class Visit;

namespace api {

// The routes of the working half (Route::work: main port only).
std::vector<Route> workRoutes();

// For the read routes: accepts a known token or an account's Basic
// credentials; throws ApiError 401 for anything else.
void checkVisitor(const Request& request);

// --- shared by the sources of the working half -----------------------------

// Who a request is: its visit, locked for the request (unless lock is
// false: the caller takes the lock itself). A visit of Basic credentials
// lives for the request only. Throws ApiError 401.
struct Caller {
  // Counts the request as the visit's while it lasts.
  struct Busy {
    explicit Busy(std::shared_ptr<Visit> v);
    ~Busy();
    Busy(Busy&& other) noexcept : visit(std::move(other.visit)) {}
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    Busy& operator=(Busy&&) = delete;
    std::shared_ptr<Visit> visit;
  };
  std::shared_ptr<Visit> visit;
  std::optional<Busy> busy;
  std::unique_lock<Mutex> lock;  // released before busy ends
};
Caller callerOf(const Request& request, bool lock = true);
// The visit's connection, made (and the visit's identity given to it)
// when it has none or it ended. Throws the connection limit's refusal.
ProtocolLink& linkOf(Visit& visit);
// The protocol's refusal as the API's error (status and code by its text).
[[noreturn]] void refuse(const ProtocolLink::Reply& reply);
// Sends the command; a refusal or a lost connection is thrown.
ProtocolLink::Reply must(ProtocolLink& link, const std::string& line);
// A text as a protocol argument; what cannot be one is ApiError 400 with
// the code and what it is.
std::string argumentOf(const std::string& text, const char* code, const char* what);
// The visit's session id open on its connection, opened when it is not:
// an account's kept session, an anonymous visit's own one. Throws 404
// unknownSession, 409 sessionBusy.
void openSessionOf(Visit& visit, ProtocolLink& link, const std::string& id);
// A session file name (UTF-8, relative): its protocol argument, or
// ApiError 400 badName.
std::string fileNameArgument(const std::string& name);

// True when the session's data track holds path (a file or folder).
bool holdsPath(ProtocolLink& link, const std::string& id, const std::string& path);

// Upload routes (web/WorkUploads.cpp).
Response putFile(const Request& request);
Response removeFile(const Request& request);
Response addTrack(const Request& request);

}  // namespace api
