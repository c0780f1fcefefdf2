/*
 * Reads certificates and makes self-signed ones through OpenSSL. createSelfSigned builds and signs
 * the certificate in memory, turns key and certificate into PEM text, and only then writes files,
 * so a failure before that leaves the disk untouched. OpenSSL queues its errors per thread:
 * openSSLErrors empties the queue into a message, and read clears it when it fails, so that a
 * later message does not carry its reasons.
 */
#include "core/Certificate.h"

#include <arpa/inet.h>
#include <cstdio>
#include <memory>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Files.h"

namespace {

// The free function is a template argument, so the pointers below need not store one.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

time_t timeOf(const ASN1_TIME* t) {
  tm parts{};
  if (!t || ASN1_TIME_to_tm(t, &parts) != 1) return 0;
  // The parts are in UTC; mktime would read them as local time and shift the result.
  return timegm(&parts);
}

std::string subjectText(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  // Without the ESC_MSB flag, bytes above 127 are not escaped, so a UTF-8 name stays readable.
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The bytes belong to the BIO and go away with it, hence the copy.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  // "AB:CD:...", as the x509 command prints it.
  char* hex = OPENSSL_buf2hexstr(md, n);
  std::string text = hex ? hex : "";
  OPENSSL_free(hex);
  return text;
}

// The writer is a plain function pointer, so the lambdas passed in capture nothing and get the
// object as void*. An empty result means failure, which writeAs turns into an exception.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  Bio out(BIO_new(BIO_s_mem()));
  if (write(out.get(), object) != 1) return std::string();
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

bool isAddress(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two kinds.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer, so it is passed as both. The "hash" key identifier is
  // computed from its public key, which must be set before.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw Exception(String::tmp + "cannot make the certificate: " + certificate::openSSLErrors());
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void writeAs(const std::string& path, const std::string& text, mode_t mode, uid_t owner, gid_t group) {
  // An id of -1 stands for the process's own effective user or group.
  FileOwner who{owner == static_cast<uid_t>(-1) ? ::geteuid() : owner,
                group == static_cast<gid_t>(-1) ? ::getegid() : group};
  if (text.empty() || replaceFileAs(path, text, mode, &who) != Replaced::kDone)
    throw Exception(String::tmp + "cannot write " + path);
}

}  // namespace

namespace certificate {

std::string openSSLErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string piece = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
    // A reason whose text is already contained in the message is left out, so the same error
    // queued twice appears once.
    if (text.find(piece) != std::string::npos) continue;
    text += (text.empty() ? "" : "; ") + piece;
  }
  return text.empty() ? "unknown error" : text;
}

std::string timeText(time_t t) {
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

std::optional<CertificateInfo> read(const std::string& path) {
  Bio in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Blocks of other types are skipped, so a key ahead of the certificate in the same file does no
  // harm.
  Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  CertificateInfo info;
  info.subject = subjectText(cert.get());
  info.fingerprint = fingerprintOf(cert.get());
  info.notBefore = timeOf(X509_get0_notBefore(cert.get()));
  info.notAfter = timeOf(X509_get0_notAfter(cert.get()));
  return info;
}

void createSelfSigned(const SelfSigned& request, const std::string& certificatePath, const std::string& keyPath,
                      uid_t owner, gid_t group) {
  if (request.names.empty()) throw Exception("cannot make a certificate without a name");
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw Exception(String::tmp + "cannot make a key: " + openSSLErrors());
  Cert cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  // A random 127-bit serial: positive, and never the same twice.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw Exception("cannot make a certificate: no random numbers");
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
  BN_free(number);
  // The validity is counted from the start day, not from now: startDaysAgo 10 with validDays 3650
  // ends 3640 days from now.
  long from = -86400L * request.startDaysAgo;
  X509_gmtime_adj(X509_getm_notBefore(c), from);
  X509_gmtime_adj(X509_getm_notAfter(c), from + 86400L * request.validDays);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(request.names[0].c_str()), -1, -1, 0);
  // Copies the subject as it is now, so the common name must have been added before.
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, key.get());
  std::string alternatives;
  for (const std::string& n : request.names)
    alternatives += (alternatives.empty() ? "" : ",") + std::string(isAddress(n) ? "IP:" : "DNS:") + n;
  addExtension(c, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(c, NID_key_usage, "critical,digitalSignature");
  addExtension(c, NID_ext_key_usage, "serverAuth");
  addExtension(c, NID_subject_key_identifier, "hash");
  addExtension(c, NID_subject_alt_name, alternatives);
  // The signature covers all that was set above; a field changed after this would make it invalid.
  if (X509_sign(c, key.get(), EVP_sha256()) == 0)
    throw Exception(String::tmp + "cannot sign the certificate: " + openSSLErrors());

  // Both texts are made before the first write, and the key is written without a passphrase, so
  // the file mode is what protects it.
  std::string keyText = pemOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  std::string certText = pemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, c);
  // The key first, so that a certificate on disk always has its key.
  writeAs(keyPath, keyText, 0600, owner, group);
  writeAs(certificatePath, certText, 0644, owner, group);
}

}  // namespace certificate
