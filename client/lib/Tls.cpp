/*
 * Runs a TLS client session on a socket the caller has already connected and checks the server's
 * certificate before the channel is handed out. OpenSSL reads straight from the socket but writes
 * its records into a memory buffer, which flush() empties into the socket, so handshake, read,
 * waitReadable, write and close each flush after calling OpenSSL. When OpenSSL wants more input or
 * output, the methods wait on the socket and repeat the call. OpenSSL's error queue is cleared
 * before these calls, because SSL_get_error misjudges a result when old entries remain. failed_
 * marks a session that must not be used again.
 */
#include "Tls.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "KnownHosts.h"
#include "Reply.h"

namespace ardclient {
namespace {

// Empties OpenSSL's error queue into one line, skipping a reason whose text is already in it. A
// second call finds nothing, so callers keep the result in a variable. An empty result means
// OpenSSL recorded no reason, and callers then fall back on errno or a text of their own.
std::string errorsOf() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string piece = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
    if (text.find(piece) == std::string::npos) text += (text.empty() ? "" : "; ") + piece;
  }
  return text;
}

// Tells an IPv4 or IPv6 literal from a host name by trying to parse it. The 16 bytes hold the
// larger of the two, an IPv6 address.
bool isAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// SHA-256 over the DER form of the certificate, as colon-separated hex: 32 bytes give 95
// characters. Returns "" for a null certificate or a failed digest, which checkServer treats as no
// certificate shown. The certificate stays the caller's.
std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  // "AB:CD:...", as the x509 command prints it.
  char* hex = OPENSSL_buf2hexstr(md, n);
  std::string text = hex ? hex : "";
  OPENSSL_free(hex);
  return text;
}

// Encrypted bytes wait here until they go out in large sends.
constexpr size_t kOutgoing = 512 * 1024;

const char kCompare[] =
    "Compare the fingerprint with the one the server shows: its About page, or ARDserver --fingerprint on the server.";

}  // namespace

// Builds the context, session and buffers, then shakes hands and judges the certificate. The
// caller gets a channel only when both succeed. The socket stays the caller's: neither BIO_NOCLOSE
// nor the destructor closes it.
std::unique_ptr<TlsChannel> TlsChannel::open(int fd, const std::string& host, const std::string& port,
                                             const TlsOptions& options, Millis timeout) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw LocalError("cannot set up TLS: " + errorsOf());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  bool trusted = options.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                        : SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) == 1;
  // Only an unreadable --ca file ends the attempt. If the system's default authorities cannot be
  // set up, the certificate simply fails verification later and checkServer goes on to its other
  // rules.
  if (!trusted && !options.caFile.empty()) {
    std::string why = errorsOf();
    SSL_CTX_free(ctx);
    throw LocalError("cannot read the certificates of --ca " + options.caFile + (why.empty() ? "" : ": " + why));
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  // The channel owns ctx and ssl from here on, even a null ssl, so every later throw frees them
  // through the destructor.
  std::unique_ptr<TlsChannel> channel(new TlsChannel(fd, ctx, ssl));
  if (!ssl) throw LocalError("cannot set up TLS: " + errorsOf());
  // The result is judged after the handshake (checkServer), so that a
  // self-signed server can be offered to the user.
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  // The name or address must be set before the handshake, because the verification result includes
  // the match against it. An address gets no server name extension, which is defined for host
  // names only.
  if (isAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  // Reads straight from the socket; writes into a buffer that flush()
  // sends with MSG_NOSIGNAL (so no SIGPIPE) and in large pieces (one send
  // for many records).
  BIO* network = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* records = nullptr;
  if (!network || BIO_new_bio_pair(&records, kOutgoing, &channel->outgoing_, 0) != 1) {
    BIO_free(network);
    throw LocalError("cannot set up TLS: " + errorsOf());
  }
  // The session now owns both BIOs and SSL_free releases them. The other end of the pair,
  // outgoing_, stays with the channel and is freed separately.
  SSL_set_bio(ssl, network, records);
  // On a blocking socket OpenSSL would sit in its own read, and the deadlines given to waitFor
  // would have no effect.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  channel->handshake(host + " port " + port, deadlineAfter(timeout));
  channel->checkServer(host, port, options);
  return channel;
}

// Frees the session without telling the server. Callers who want the closing alert sent call
// close() first.
TlsChannel::~TlsChannel() {
  SSL_free(ssl_);
  BIO_free(outgoing_);
  SSL_CTX_free(ctx_);
}

// Sends straight out of the pair's buffer without copying. BIO_nread0 only shows the next
// contiguous bytes, which may be fewer than all that wait when the ring buffer wraps, so the loop
// runs until nothing is left.
bool TlsChannel::flush(std::optional<Clock::time_point> deadline) {
  for (;;) {
    char* bytes = nullptr;
    int n = BIO_nread0(outgoing_, &bytes);
    if (n <= 0) return true;
    ssize_t sent = retry([&] { return ::send(fd_, bytes, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent > 0) {
      // Only what the socket took is removed. If 100000 bytes were offered and 60000 sent, the
      // other 40000 are shown again in the next round.
      BIO_nread(outgoing_, &bytes, static_cast<int>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd_, POLLOUT, deadline)) return false;
    } else {
      failed_ = true;
      throw ConnectionError(systemError("sending to the server failed"));
    }
  }
}

// Drives SSL_connect until it completes, with one deadline for all its rounds together.
void TlsChannel::handshake(const std::string& where, std::optional<Clock::time_point> deadline) {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    // Flushed before rc is looked at: on success the client's last handshake message may still be
    // in the buffer, and on failure an alert for the server.
    if (!flush(deadline)) {
      failed_ = true;
      throw ConnectionError("TLS handshake with " + where + " timed out");
    }
    if (rc == 1) break;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_WRITE) continue;  // flushed just now
    if (err == SSL_ERROR_WANT_READ) {
      if (!waitFor(fd_, POLLIN, deadline)) {
        failed_ = true;
        throw ConnectionError("TLS handshake with " + where + " timed out");
      }
      continue;
    }
    failed_ = true;
    std::string why = errorsOf();
    if (why.empty())
      why = err == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : "the server closed the connection";
    throw ConnectionError("TLS handshake with " + where + " failed: " + why +
                          " (is it the server's TLS port? That is its tlsPortNo, 12412 unless set otherwise)");
  }
  // Does not add a reference to the certificate, so there is nothing to free here.
  fingerprint_ = fingerprintOf(SSL_get0_peer_certificate(ssl_));
}

// Applies the trust rules in a fixed order, and the first that fits decides: verified certificate,
// --ca, --insecure, remembered fingerprint, question to the user. Since --ca comes before
// --insecure, giving both still refuses a certificate the file does not vouch for.
void TlsChannel::checkServer(const std::string& host, const std::string& port, const TlsOptions& options) {
  const std::string where = host + " port " + port;
  // Must come before the verdict: SSL_get_verify_result also reports X509_V_OK when the peer
  // presented no certificate at all.
  if (fingerprint_.empty()) throw ConnectionError("the server " + where + " showed no certificate");
  long verdict = SSL_get_verify_result(ssl_);
  if (verdict == X509_V_OK) return;
  std::string reason = X509_verify_cert_error_string(verdict);
  if (!options.caFile.empty())
    throw ConnectionError("the certificate of " + where + " is refused: " + reason + " (checked against " +
                          options.caFile + "; SHA-256 fingerprint " + fingerprint_ + ")");
  if (options.insecure) {
    if (options.note)
      options.note("warning: --insecure: the certificate of " + where + " is not checked (" + reason +
                   "; SHA-256 fingerprint " + fingerprint_ +
                   "). The connection is encrypted, but whoever sits between here and the server can read and "
                   "change it.");
    return;
  }
  KnownHosts known(options.knownHostsFile.empty() ? KnownHosts::defaultPath() : options.knownHostsFile);
  if (std::optional<std::string> remembered = known.lookup(host, port)) {
    if (*remembered == fingerprint_) return;
    throw ConnectionError(
        "WARNING: THE CERTIFICATE OF " + where +
        " HAS CHANGED since you trusted it.\n"
        "  remembered: " +
        *remembered +
        "\n"
        "  now:        " +
        fingerprint_ +
        "\n"
        "Somebody may be intercepting the connection, or the server's administrator replaced the certificate. " +
        kCompare + " If the new one is right, remove the line \"" + host + " " + port + " ...\" from " + known.path() +
        " and connect again. Nothing was sent.");
  }
  std::string intro = "certificate of " + where + " is not vouched for by an authority this system trusts (" + reason +
                      ").\nSHA-256 fingerprint: " + fingerprint_ + "\n" + kCompare;
  if (!options.confirm)
    throw ConnectionError("the " + intro +
                          "\nThere is no terminal to ask whether to trust it: run ardburn once on a terminal and "
                          "answer yes, give the certificate or its authority with --ca FILE, or use --insecure "
                          "(encrypted, but not checked). Nothing was sent.");
  // Checked before the question, so that the user is not asked for an answer that could not be
  // kept.
  if (known.path().empty()) throw LocalError("no home folder to remember the certificate in");
  if (!options.confirm("The " + intro + "\nTrust it and remember it for " + where + "?"))
    throw ConnectionError("the certificate of " + where + " was not trusted; nothing was sent");
  known.remember(host, port, fingerprint_);
  if (options.note) options.note("the certificate of " + where + " is remembered in " + known.path());
}

// The deadline covers the whole call, however many partial records arrive before there is data to
// return.
std::optional<size_t> TlsChannel::read(char* dest, size_t size, std::optional<Clock::time_point> deadline) {
  if (failed_) throw ConnectionError("the encrypted connection failed before");
  for (;;) {
    size_t got = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_, dest, size, &got);
    // A read may owe the server an answer (a key update).
    if (BIO_ctrl_pending(outgoing_) > 0 && !flush(deadline)) return std::nullopt;
    if (rc == 1) return got;
    int err = SSL_get_error(ssl_, rc);
    // The server sent its closing alert, the orderly end of the stream. The channel is not marked
    // failed, unlike after an abrupt end below.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return std::nullopt;
      continue;
    }
    failed_ = true;
    std::string why = errorsOf();
    // A server that just closes ends the stream; the protocol sees what is missing.
    if ((err == SSL_ERROR_SYSCALL && why.empty() && errno == 0) || why.find("unexpected eof") != std::string::npos)
      return 0;
    throw ConnectionError("connection failed: " + (why.empty() ? std::string(std::strerror(errno)) : why));
  }
}

// Peeks through OpenSSL instead of polling the socket alone: decrypted bytes may already wait
// inside the session while the socket is empty, and a readable socket may bring only a session
// ticket and no data. The byte stays in place for read().
bool TlsChannel::waitReadable(std::optional<Clock::time_point> deadline) {
  // A failed session counts as readable so that the caller goes on to read(), which reports the
  // failure. A fresh error below is handled in the same way.
  if (failed_) return true;
  for (;;) {
    char c;
    size_t got = 0;
    ERR_clear_error();
    int rc = SSL_peek_ex(ssl_, &c, 1, &got);
    if (BIO_ctrl_pending(outgoing_) > 0 && !flush(deadline)) return false;
    if (rc == 1) return true;
    int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return true;
    }
    if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return false;
  }
}

// Encrypts into the pair's buffer and sends when it is full. A write of 1 MiB fills the 512 KiB,
// gets WANT_WRITE, is flushed and then continues. Each wait starts a new timeout, so a slow but
// steady server can make the call last much longer than one timeout.
void TlsChannel::write(const char* data, size_t size, Millis timeout) {
  if (failed_) throw ConnectionError("the encrypted connection failed before");
  // The peer may take nothing for at most timeout, each time it is asked.
  auto stalled = [&] { throw ConnectionError("the server accepted no data in time"); };
  while (size > 0) {
    size_t n = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_, data, size, &n);
    if (rc == 1) {
      data += n;
      size -= n;
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    // Retried with the same bytes, as OpenSSL requires.
    if (err == SSL_ERROR_WANT_WRITE) {
      if (!flush(deadlineAfter(timeout))) stalled();
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (!waitFor(fd_, POLLIN, deadlineAfter(timeout))) stalled();
      continue;
    }
    failed_ = true;
    std::string why = errorsOf();
    throw ConnectionError("sending to the server failed: " + (why.empty() ? std::string(std::strerror(errno)) : why));
  }
  // A small write fits into the buffer and succeeds without a send, so its bytes leave here.
  if (!flush(deadlineAfter(timeout))) stalled();
}

// Sends the closing alert, waiting at most a second, and does not wait for the server's own.
// Afterwards the channel counts as failed: read and write throw, and another close does nothing.
void TlsChannel::close() {
  if (failed_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  try {
    flush(deadlineAfter(Millis(1000)));
  } catch (const ConnectionError&) {
    // Leaving anyway.
  }
  failed_ = true;
}

std::string TlsChannel::protocol() const { return SSL_get_version(ssl_); }

std::string TlsChannel::cipher() const {
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? name : "";
}

}  // namespace ardclient
