// A client of the writing protocol: greeting, commands and their replies,
// identity and login, and the raw byte uploads.
//
// A Client owns one connection and is used by one thread. After the
// constructor returns, the server has greeted, the protocol is version 5
// and every argument is escaped on the way out. Failures are exceptions:
// ConnectionError (network, time-outs), ServerError (an ERR reply, with the
// server's text), LocalError (something here cannot be sent).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.h"
#include "Reply.h"

namespace ardclient {

struct ConnectOptions {
  std::string host = "127.0.0.1";
  std::string port = "12411";
  // Enter the protocol with an "ARDP" line and get the greeting at once;
  // false waits out the server's ten-second look at silent clients.
  bool ardpEntry = true;
  // Encrypted, with these checks of the server (see Tls.h); none: plain.
  std::optional<TlsOptions> tls;
  // The TCP connection and the TLS handshake.
  Millis connectTimeout{10'000};
  Millis greetingTimeout{30'000};
  // How long the server may stay silent within a reply.
  Millis replyTimeout{300'000};
  // How long an upload may stand still: the server holds spool writes
  // back while a drive burns, which takes as long as the burn.
  Millis uploadTimeout{3'600'000};
  // Sees every line from the first on: '>' sent (password masked), '<'
  // received.
  std::function<void(char, std::string_view)> trace;
};

// What the server announced before "OK connected".
struct Greeting {
  std::vector<std::string> info;   // INFO texts: program, version, greeting file
  std::vector<std::string> hints;  // capability HINT texts
  std::string text;                // the text of the final OK

  // True when a HINT line is the word or holds it among its words (the
  // media list "DVD-R DVD-RW DVD+R DVD+RW" holds "DVD+R").
  bool has(std::string_view word) const;
  // The number of a "key N" line ("maxSpeed 8").
  std::optional<long long> number(std::string_view key) const;
};

using LineHandler = std::function<void(const Line&)>;
// Bytes of the current upload sent so far.
using ByteProgress = std::function<void(uint64_t sent)>;

// Bytes to upload. read fills up to n bytes and returns how many; 0 means
// the source ended early.
class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual uint64_t size() const = 0;
  virtual size_t read(char* buffer, size_t n) = 0;
};

class FileSource : public DataSource {
 public:
  // Opens the file for reading; throws LocalError naming it.
  explicit FileSource(const std::string& path);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t size() const override { return size_; }
  size_t read(char* buffer, size_t n) override;

 private:
  std::string path_;
  sys::Fd fd_;
  uint64_t size_ = 0;
};

class MemorySource : public DataSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  size_t read(char* buffer, size_t n) override;

 private:
  std::string bytes_;
  size_t position_ = 0;
};

class Client {
 public:
  // Files up to this size go in one putFile; larger ones in pieces of it.
  static constexpr uint64_t kPieceSize = 1 << 20;
  // The server reads at most 1023 characters with the line feed.
  static constexpr size_t kMaxLine = 1022;

  // The protocol level announced: 4's escaping, and 5's "HINT job N"
  // when a job is accepted (servers that do not know 5 treat it as 4).
  static constexpr int kProtocolLevel = 5;

  // Connects, reads the greeting and switches to protocol version 5.
  // A refusal at the greeting throws ServerError with the server's text.
  explicit Client(const ConnectOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Greeting& greeting() const { return greeting_; }

  // The command line: the first word as it is, the others escaped. Throws
  // LocalError when the line would be longer than the server reads.
  static std::string commandLine(const std::vector<std::string>& words);

  // Sends a command and waits for its final reply; intermediate lines go
  // to onLine as they arrive and into the reply. ERR throws ServerError.
  // silence: as ConnectOptions::replyTimeout, kForever for burn jobs.
  Reply call(const std::vector<std::string>& words, const LineHandler& onLine = {},
             std::optional<Millis> silence = std::nullopt);
  // The same, but an ERR reply is returned instead of thrown.
  Reply request(const std::vector<std::string>& words, const LineHandler& onLine = {},
                std::optional<Millis> silence = std::nullopt);
  // A command the server never answers (setAcceptEmptyCD, cancel, ...).
  void post(const std::vector<std::string>& words);

  // "system" and "user" lines: who and where the client runs.
  void identify(const std::string& system, const std::string& version, const std::string& user,
                const std::string& host);
  // Logs in; the password never reaches the trace.
  void login(const std::string& user, const std::string& password);
  // Gives the logged-in account a new password (not traced either).
  void changePassword(const std::string& password);
  // Says goodbye; errors on the way out are ignored.
  void quit();

  // Uploads into the open session. Names are paths inside the session
  // ("dir/file"); modes are permission bits, times seconds since the epoch.
  void mkdir(const std::string& name, unsigned mode, long long mtime);
  // One putFile for small sources, putFileStart / putFileContinue pieces /
  // putFileEnd for large ones, with several pieces in flight.
  void putFile(const std::string& name, DataSource& source, unsigned mode, long long mtime,
               const ByteProgress& progress = {});
  // An audio or image track of the type ("wav", "mp3", "ogg", "iso"):
  // putTrack TYPE and then "putTrack continue" pieces.
  void putTrack(const std::string& type, DataSource& source, const ByteProgress& progress = {});

  // Polled while a reply is awaited; when it first returns true, the
  // client sends "cancel" (the server ends a wait or a verification).
  void setCancelCheck(std::function<bool()> check) { cancelCheck_ = std::move(check); }

 private:
  void send(const std::string& line, std::string_view body = {}, const std::string* shown = nullptr);
  Reply awaitReply(const std::string& command, const LineHandler& onLine, Millis silence);
  // Sends the pieces of a source: first(n) names the command line of the
  // first piece, then rest(n) for each further one; at most kWindow
  // replies outstanding. Returns the first ERR text, if any.
  std::optional<std::string> sendPieces(DataSource& source, const std::string& what,
                                        const std::function<std::string(uint64_t)>& first,
                                        const std::function<std::string(uint64_t)>& rest, const ByteProgress& progress,
                                        bool& shortRead);

  ConnectOptions options_;
  Connection connection_;
  Greeting greeting_;
  std::function<bool()> cancelCheck_;
  bool cancelSent_ = false;
  std::function<void(char, std::string_view)> trace_;
  std::vector<char> piece_;
};

}  // namespace ardclient
