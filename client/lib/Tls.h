// The client side of TLS on a connected socket (OpenSSL), and the check of
// who the server is, which happens before a single byte of the protocol is
// sent:
//
// 1. A certificate that the system's authorities (or those of --ca FILE)
//    vouch for, for the host name or address used, is trusted.
// 2. With --ca FILE nothing else is: any other certificate is refused.
// 3. With --insecure the certificate is not checked; a note says so.
// 4. Otherwise (a self-signed server) trust on first use: a fingerprint
//    remembered for the host and port must match, and a changed one is
//    refused loudly; an unknown one is shown and the user is asked, when
//    there is somebody to ask; the answer "yes" remembers it.
//
// A channel belongs to its Connection and is used by one thread. The
// socket is non-blocking; every wait has the deadline it is given. Writes
// go out with MSG_NOSIGNAL: never a SIGPIPE.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Wait.h"

typedef struct bio_st BIO;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace ardclient {

struct TlsOptions {
  std::string caFile;          // empty: the system's authorities
  bool insecure = false;       // encrypt, but do not check the certificate
  std::string knownHostsFile;  // empty: KnownHosts::defaultPath()
  // Asks the user a yes/no question; unset when nobody can be asked.
  std::function<bool(const std::string& question)> confirm;
  // Notes for the user (a warning with --insecure, a certificate remembered).
  std::function<void(const std::string& text)> note;
};

class TlsChannel {
 public:
  // The handshake and the check above, within the timeout. Throws
  // ConnectionError (handshake failed, certificate refused, with what to
  // do about it) or LocalError (--ca FILE unreadable, known hosts file
  // not writable).
  static std::unique_ptr<TlsChannel> open(int fd, const std::string& host, const std::string& port,
                                          const TlsOptions& options, Millis timeout);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Up to size bytes: 0 at the end of the stream, nothing when none came
  // before the deadline. Throws ConnectionError on failure.
  std::optional<size_t> read(char* dest, size_t size, std::optional<Clock::time_point> deadline);
  // True when data (or the end) is there or arrives before the deadline.
  bool waitReadable(std::optional<Clock::time_point> deadline);
  // Writes all bytes; the peer may take nothing for at most timeout.
  // Throws ConnectionError.
  void write(const char* data, size_t size, Millis timeout);
  // Sends the closing alert if the session is sound (best effort).
  void close();

  const std::string& fingerprint() const { return fingerprint_; }
  std::string protocol() const;
  std::string cipher() const;

 private:
  TlsChannel(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  void handshake(const std::string& where, std::optional<Clock::time_point> deadline);
  void checkServer(const std::string& host, const std::string& port, const TlsOptions& options);
  // Sends the records waiting in outgoing_; false when the server took
  // none before the deadline. Throws ConnectionError when the send fails.
  bool flush(std::optional<Clock::time_point> deadline);

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* outgoing_ = nullptr;  // our end of the pair SSL writes its records into
  bool failed_ = false;
  std::string fingerprint_;
};

}  // namespace ardclient
