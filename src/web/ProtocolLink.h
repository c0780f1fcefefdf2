// One writing-protocol connection inside the server, for the web API: a
// ServerPro on a thread of its own whose socket is one end of a socket
// pair; the API holds the other end and speaks the protocol on it as a
// client does. The connection is counted, limited, greeted and logged as
// any other, with the HTTP client's address as its peer, so that every
// rule of the protocol holds for the API as it is.
//
// Lifetime: the API's end is shared with the connection's thread and
// closed only when both let go. So a job running on a link that the API
// gave up (detach) never sees its client go; its owner destroys the link
// once the job has ended, and the connection then ends as after a quit.
//
// Threads: one API thread at a time uses a link (the visit's lock); the
// connection's thread owns the interpreter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/Server.h"

class ProtocolLink {
 public:
  // Who the connection is before its first command (Server::assumeIdentity).
  using Identity = Server::Identity;

  struct Reply {
    std::vector<std::string> lines;  // intermediate lines, without newline
    std::string final;               // "OK ..." / "ERR ..."; empty: the connection ended
    bool ok() const { return final.rfind("OK", 0) == 0; }
    bool ended() const { return final.empty(); }
    // The final line without its "OK " / "ERR ".
    std::string text() const;
  };

  // Starts the connection and reads its greeting (greeting()); then sets
  // the protocol level of HINT job N. Throws Exception "cannot start a
  // protocol connection" when no socket pair or thread can be made.
  explicit ProtocolLink(const Identity& who);
  // Ends the connection: it reads the end of its stream after the command
  // it is in. A detached link is destroyed only after its job ended.
  ~ProtocolLink();
  ProtocolLink(const ProtocolLink&) = delete;
  ProtocolLink& operator=(const ProtocolLink&) = delete;

  const Reply& greeting() const { return greeting_; }
  // The connection's number (names its automatic sessions).
  int connectionNo() const { return connectionNo_; }
  const Identity& identity() const { return who_; }
  bool alive() const { return alive_; }

  // Sends one command line and reads its reply.
  Reply command(const std::string& line);
  // Sends the line alone (bytes may follow), and raw bytes.
  bool sendLine(const std::string& line);
  bool send(const char* data, size_t size);
  // Reads lines up to the final one.
  Reply readReply();
  // Reads lines until one starts with prefix (returned in final) or the
  // reply ends.
  Reply readUntil(std::string_view prefix);

  // The connection now runs job and is left to it: nothing more is read
  // from it (what it still writes is dropped).
  void detach(long long job);
  long long detachedJob() const { return detachedJob_; }

  // A protocol argument for a text (UTF-8): "%XX" for blanks, "%" and
  // other characters outside "!".."~", "%uXXXX" beyond ASCII (protocol 4
  // and up); nothing for a control character, an invalid UTF-8 sequence
  // or a character beyond U+FFFF, which the protocol cannot carry.
  static std::optional<std::string> argument(std::string_view text);
  // A name as the protocol sends it (%XX, %uXXXX) in UTF-8.
  static std::string decodeName(std::string_view text);

  // The protocol level the links speak (with HINT job N).
  static constexpr int kProtocol = 5;

  // The two ends, closed when the API and the connection's thread both
  // let go.
  struct Shared;

 private:
  bool fill();

  Identity who_;
  std::shared_ptr<Shared> shared_;
  int fd_ = -1;  // the API's end, held by shared_
  std::string buffer_;
  Reply greeting_;
  int connectionNo_ = 0;
  bool alive_ = true;
  long long detachedJob_ = 0;
};
