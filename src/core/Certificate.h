// X.509 certificates in PEM files, through OpenSSL: what one says about
// itself (names, validity, SHA-256 fingerprint), and the making of a
// self-signed certificate with a new key for a server that has none.
//
// Fingerprints are written as OpenSSL's x509 command writes them: the 32
// bytes of the SHA-256 digest of the certificate's DER form in capital
// hexadecimal, separated by ":". Everything here may run on any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct CertificateInfo {
  std::string subject;      // one line, as OpenSSL prints it ("CN = host")
  std::string fingerprint;  // SHA-256, "AB:CD:..."
  time_t notBefore = 0;
  time_t notAfter = 0;
};

namespace certificate {

// The first certificate of a PEM file (the server's own, in a chain);
// nothing when the file cannot be read or holds none.
std::optional<CertificateInfo> read(const std::string& path);

// "YYYY-MM-DD HH:MM UTC".
std::string timeText(time_t t);

// The text of the errors OpenSSL queued on this thread, joined by "; "
// (reasons only, as "wrong version number"); the queue is emptied.
std::string openSSLErrors();

struct SelfSigned {
  // The subject's common name is the first; all become DNS names (or IP
  // addresses, when they read as one) of the subjectAltName.
  std::vector<std::string> names;
  int validDays = 3650;
  // Days before now that the validity starts (negative: in the future);
  // lets tests make certificates that expired or are not valid yet.
  int startDaysAgo = 0;
};

// Makes a P-256 key and a certificate signed with it; writes the key
// (mode 0600) and the certificate (mode 0644) through new files and
// renames, and gives both to owner/group when they are not -1. Throws
// Exception naming the file that could not be written.
void createSelfSigned(const SelfSigned& request, const std::string& certificatePath, const std::string& keyPath,
                      uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));

}  // namespace certificate
