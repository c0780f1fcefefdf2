/*
 * Builds the server's OpenSSL context from PEM files. load first reads the leaf certificate and
 * the key on their own, to check that they match and that the dates hold, and only then sets up
 * the SSL_CTX and gives it the chain and key. Each failure throws an Exception, and the smart
 * pointers free what was made so far.
 */
#include "core/TLSContext.h"

#include <cerrno>
#include <ctime>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/Exception.h"
#include "core/Sys.h"

namespace {

struct BioCloser {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A key with a passphrase would make OpenSSL ask on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

std::unique_ptr<BIO, BioCloser> openFile(const std::string& path, const char* what) {
  std::unique_ptr<BIO, BioCloser> in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    // Saved first, since clearing OpenSSL's queue could change errno.
    int err = errno;
    ERR_clear_error();
    throw Exception(String::tmp + "cannot read the " + what + " " + path + ": " + sys::errorText(err));
  }
  return in;
}

}  // namespace

// SSL_CTX is reference counted: sessions made from it hold their own reference, so this gives up
// only the object's share.
TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TLSContext> TLSContext::load(const std::string& certificateFile, const std::string& keyFile) {
  // The error queue belongs to the thread; entries left by earlier work would otherwise show up in
  // the messages below.
  ERR_clear_error();
  std::unique_ptr<X509, CertFree> leaf;
  {
    auto in = openFile(certificateFile, "certificate");
    // Reads only the first certificate in the file, which must therefore be the server's own.
    leaf.reset(PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr));
  }
  if (!leaf) {
    ERR_clear_error();
    throw Exception(String::tmp + "the certificate file " + certificateFile + " holds no PEM certificate");
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  {
    auto in = openFile(keyFile, "key");
    // Skips PEM blocks of other kinds, so a file that holds the chain and the key works here.
    key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
  }
  if (!key) {
    ERR_clear_error();
    throw Exception(String::tmp + "the key file " + keyFile +
                    " holds no PEM private key (or one protected by a passphrase, which the daemon cannot use)");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    throw Exception(String::tmp + "the key " + keyFile + " does not belong to the certificate " + certificateFile);
  }
  // The comparison gives -1 for a time past or equal to now, 1 for a later one and 0 for a date it
  // cannot read; an unreadable end date is thus refused as well.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf.get())) <= 0) {
    std::optional<CertificateInfo> info = certificate::read(certificateFile);
    throw Exception(String::tmp + "the certificate " + certificateFile + " expired on " +
                    certificate::timeText(info ? info->notAfter : 0));
  }
  if (X509_cmp_current_time(X509_get0_notBefore(leaf.get())) > 0) {
    std::optional<CertificateInfo> info = certificate::read(certificateFile);
    throw Exception(String::tmp + "the certificate " + certificateFile + " is valid only from " +
                    certificate::timeText(info ? info->notBefore : 0));
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw Exception(String::tmp + "cannot set up TLS: " + certificate::openSSLErrors());
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Whole runs of records per read: an upload then costs one system call
  // for many records instead of two for each.
  SSL_CTX_set_read_ahead(c, 1);
  // Room for nearly four full records, each carrying up to 16 KiB plus its overhead.
  SSL_CTX_set_default_read_buffer_len(c, 64 * 1024);
  // Clients resume by tickets, which need no state here; a session cache
  // would take a lock shared by every handshake of every thread.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  static const unsigned char kSessionContext[] = "ARDserver";
  // Resumed sessions are accepted only under the same id; the length leaves out the terminating
  // zero, giving 9 bytes.
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_default_passwd_cb(c, noPassphrase);
  // Reads the file again, this time with the intermediates that follow the leaf.
  if (SSL_CTX_use_certificate_chain_file(c, certificateFile.c_str()) != 1)
    throw Exception(String::tmp + "cannot use the certificate chain " + certificateFile + ": " +
                    certificate::openSSLErrors());
  // Checked once more against the certificate now in the context, as the file may have been
  // replaced since the first read.
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
    throw Exception(String::tmp + "the key " + keyFile + " does not belong to the certificate " + certificateFile);
  std::optional<CertificateInfo> info = certificate::read(certificateFile);
  // The context passes from the unique_ptr to the new object, whose destructor frees it. The
  // constructor is private, so make_shared could not call it.
  return std::shared_ptr<TLSContext>(new TLSContext(ctx.release(), info.value_or(CertificateInfo{}), certificateFile));
}
