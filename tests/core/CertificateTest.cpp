// Certificates and keys as the TLS port reads them, checked against what
// OpenSSL's own command says about the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "TLSTestSupport.h"
#include "core/Exception.h"

namespace {

// Standard output of a shell command line (made of the test's own paths).
std::string run(const std::string& command) {
  // Standard error is joined to the output, so a failing command returns its complaint as text.
  // The exit status is dropped, and callers have to judge by the text or by the files made.
  std::string out;
  if (std::FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    // The count from fread is passed to append because the buffer is not terminated. The loop ends
    // at the first read that gives nothing.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A missing file gives 0, which matches neither of the modes expected below. The mask keeps the
// setuid, setgid and sticky bits, so an unexpected one of those would fail the comparison too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Turns the exception into its message so that the cases can be compared as text; an empty string
// means that the pair loaded.
std::string loadError(const std::string& certificate, const std::string& key) {
  try {
    TLSContext::load(certificate, key);
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "";
}

// Each property is checked twice where possible, once in the output of the openssl command and
// once in what certificate::read returns, so the two readings must agree.
TEST(Certificate, SelfSignedAsOpenSSLSeesIt) {
  tlstest::Certificate made({{"burner.example.org", "127.0.0.1", "::1"}, 3650, 0});
  EXPECT_EQ(modeOf(made.keyFile()), 0600u);
  EXPECT_EQ(modeOf(made.certificateFile()), 0644u);
  std::string text = run(
      "openssl x509 -noout -subject -ext subjectAltName,basicConstraints,extendedKeyUsage "
      "-fingerprint -sha256 -enddate -in " +
      made.certificateFile());
  EXPECT_TRUE(contains(text, "subject=CN = burner.example.org")) << text;
  // OpenSSL writes the IPv6 loopback ::1 out in full. The entries also have to be typed: the host
  // name as DNS, the two addresses as IP addresses.
  EXPECT_TRUE(contains(text, "DNS:burner.example.org, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1")) << text;
  EXPECT_TRUE(contains(text, "CA:FALSE")) << text;
  EXPECT_TRUE(contains(text, "TLS Web Server Authentication")) << text;
  std::optional<CertificateInfo> info = certificate::read(made.certificateFile());
  ASSERT_TRUE(info);
  EXPECT_TRUE(contains(text, "sha256 Fingerprint=" + info->fingerprint)) << text << info->fingerprint;
  // A SHA-256 digest has 32 bytes. Two hex digits and a colon for each, without the last colon,
  // make 32 * 3 - 1 = 95 characters.
  EXPECT_EQ(info->fingerprint.size(), 32u * 3 - 1);
  EXPECT_EQ(info->subject, "CN = burner.example.org");
  // Both times are in seconds, so 3650 days are 315360000, with one second of tolerance.
  EXPECT_NEAR(static_cast<double>(info->notAfter - info->notBefore), 3650.0 * 86400, 1);
  // The key belongs to the certificate, as OpenSSL computes it.
  EXPECT_EQ(run("openssl x509 -noout -pubkey -in " + made.certificateFile()),
            run("openssl pkey -pubout -in " + made.keyFile()));
  // It verifies against itself, as curl --cacert does.
  EXPECT_TRUE(contains(run("openssl verify -CAfile " + made.certificateFile() + " " + made.certificateFile()), ": OK"));
}

// The fingerprint covers the whole certificate, so a repeated start or a second installation does
// not end up with an identical one.
TEST(Certificate, TwoMadeForTheSameHostDiffer) {
  tlstest::Certificate a, b;
  EXPECT_NE(certificate::read(a.certificateFile())->fingerprint, certificate::read(b.certificateFile())->fingerprint);
}

TEST(Certificate, WhatTheTLSPortCannotServeIsNamed) {
  tlstest::Certificate good;
  tlstest::Certificate other;
  // Five days of validity that began ten days ago ended five days ago. In the next line the
  // negative number puts the start two days ahead.
  tlstest::Certificate expired({{"localhost"}, 5, 10});
  tlstest::Certificate early({{"localhost"}, 30, -2});
  std::string dir = good.dir();
  // The file exists and can be read, so its cases reach the search for a PEM block instead of
  // failing at the opening.
  ASSERT_TRUE(replaceFile(dir + "/junk.pem", "hello\n"));
  // This is the good key again, only encrypted, so the passphrase is the one thing that can make
  // its case fail.
  run("openssl pkey -in " + good.keyFile() + " -aes256 -passout pass:secret -out " + dir + "/locked.pem");
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    std::string message;  // part of it; empty: loads
  } cases[] = {
      {"its own key", good.certificateFile(), good.keyFile(), ""},
      {"no such certificate", dir + "/none.pem", good.keyFile(),
       "cannot read the certificate " + dir + "/none.pem: No such file or directory"},
      {"no certificate in it", dir + "/junk.pem", good.keyFile(),
       "the certificate file " + dir + "/junk.pem holds no PEM certificate"},
      {"no such key", good.certificateFile(), dir + "/none.pem", "cannot read the key " + dir + "/none.pem"},
      {"no key in it", good.certificateFile(), dir + "/junk.pem", "holds no PEM private key"},
      {"a key with a passphrase", good.certificateFile(), dir + "/locked.pem", "protected by a passphrase"},
      {"another certificate's key", good.certificateFile(), other.keyFile(),
       "the key " + other.keyFile() + " does not belong to the certificate " + good.certificateFile()},
      {"expired", expired.certificateFile(), expired.keyFile(),
       "the certificate " + expired.certificateFile() + " expired on "},
      {"not valid yet", early.certificateFile(), early.keyFile(), " is valid only from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a part of the message is compared, since the expired and early messages go on with a
    // date that changes from run to run.
    std::string error = loadError(c.certificate, c.key);
    if (c.message.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(contains(error, c.message)) << error;
    }
  }
}

// Two layouts are loaded: a server certificate followed by its authority with the key in another
// file, and certificate and key together in one file.
TEST(Certificate, AChainAndACombinedFileLoad) {
  tlstest::Certificate scratch;
  std::string d = scratch.dir();
  // A small authority of the test's own, and a server certificate it signs.
  std::string made = run(
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=Test-Authority && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout leaf.key -out leaf.csr -subj /CN=localhost && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -days 2 -out leaf.pem && cat leaf.pem ca.pem > chain.pem && cat leaf.pem leaf.key > both.pem");
  // The commands are joined by &&, and both.pem is written last, so its presence shows that every
  // step before it succeeded. The collected output explains a failure.
  ASSERT_TRUE(::access((d + "/both.pem").c_str(), R_OK) == 0) << made;
  std::shared_ptr<TLSContext> chain = TLSContext::load(d + "/chain.pem", d + "/leaf.key");
  EXPECT_EQ(chain->certificate().subject, "CN = localhost");
  // The file holds two certificates. The one the context stands for must be the first, the leaf,
  // and not the authority behind it.
  EXPECT_EQ(chain->certificate().fingerprint, certificate::read(d + "/leaf.pem")->fingerprint);
  EXPECT_EQ(SSL_CTX_get0_certificate(chain->get()) != nullptr, true);
  STACK_OF(X509)* extra = nullptr;
  // OpenSSL hands out its own list here without giving up ownership, so the test must not free it.
  // The list holds the certificates beyond the server's own.
  ASSERT_EQ(SSL_CTX_get0_chain_certs(chain->get(), &extra), 1);
  EXPECT_EQ(extra ? sk_X509_num(extra) : 0, 1) << "the authority goes out with the server's certificate";
  // The same path is passed twice, as the settings do when only tlsCertificate is configured.
  EXPECT_EQ(TLSContext::load(d + "/both.pem", d + "/both.pem")->certificate().subject, "CN = localhost");
}

}  // namespace
