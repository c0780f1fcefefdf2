// The TLS port's certificate: which files, the self-signed pair of the
// first start, and the context in force across reloads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../core/TLSTestSupport.h"
#include "ConfigTestSupport.h"
#include "config/TLSSettings.h"

namespace {

using configtest::readFile;
using configtest::writeFile;

// The settings under test are static, so a certificate loaded by one test would still be in force
// in the next. The fixture therefore resets them on both sides of each test.
class TLSSettingsTest : public configtest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    TLSSettings::reset();
  }
  void TearDown() override {
    // The reset comes before the base class takes its installation down, the reverse of the order
    // in SetUp.
    TLSSettings::reset();
    Installation::TearDown();
  }
  std::string defaultCertificate() const { return path("conf/tls-certificate.pem"); }
  std::string defaultKey() const { return path("conf/tls-key.pem"); }
  // A text in place of the empty optional lets a failed comparison print what was found, even when
  // no certificate is in force.
  std::string fingerprintInForce() const {
    std::optional<CertificateInfo> info = TLSSettings::certificateInForce();
    return info ? info->fingerprint : "<none>";
  }
  static std::string fingerprintOf(const std::string& file) {
    std::optional<CertificateInfo> info = certificate::read(file);
    return info ? info->fingerprint : "<none>";
  }
};

// The flag "configured" tells paths from the configuration apart from the default pair. The last
// row gives only tlsCertificate, and the key path then falls back to that same file rather than to
// the default key.
TEST_F(TLSSettingsTest, WhichFiles) {
  struct Case {
    const char* config;
    std::string certificate;
    std::string key;
    bool configured;
  } cases[] = {
      {"", path("conf/tls-certificate.pem"), path("conf/tls-key.pem"), false},
      {"tlsCertificate=/etc/ssl/a.pem\ntlsKey=/etc/ssl/a.key\n", "/etc/ssl/a.pem", "/etc/ssl/a.key", true},
      // One file may hold both.
      {"tlsCertificate=/etc/ssl/both.pem\n", "/etc/ssl/both.pem", "/etc/ssl/both.pem", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    TLSSettings::Files f = TLSSettings::files(load(c.config));
    EXPECT_EQ(f.certificate, c.certificate);
    EXPECT_EQ(f.key, c.key);
    EXPECT_EQ(f.configured, c.configured);
  }
}

// Only the row with the port on, no configured files and no default certificate makes a pair. Each
// row begins by removing the default files, so what an earlier row made cannot count as existing
// in a later one.
TEST_F(TLSSettingsTest, TheFirstStartMakesTheDefaultPairOnlyWhenThereIsNone) {
  struct Case {
    const char* name;
    std::string config;
    bool existing;  // a default certificate is there already
    bool made;
  } cases[] = {
      {"TLS port off", "", false, false},
      {"nothing there", "tlsPortNo=12412\n", false, true},
      {"files configured", "tlsPortNo=12412\ntlsCertificate=" + path("own.pem") + "\n", false, false},
      {"made before", "tlsPortNo=12412\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(defaultCertificate().c_str());
    ::unlink(defaultKey().c_str());
    // The content is deliberately no certificate: had prepare replaced the file, the comparison
    // with "kept" further down would show it.
    if (c.existing) writeFile(defaultCertificate(), "kept\n");
    std::vector<String> lines = TLSSettings::prepare(load(c.config));
    // One line is reported for a pair that was made, and nothing at all when there was nothing to
    // do.
    EXPECT_EQ(lines.size(), c.made ? 1u : 0u);
    if (c.made) {
      EXPECT_TRUE(lines[0].startsWith("TLS: made a self-signed certificate for ")) << lines[0].str();
      EXPECT_TRUE(lines[0].contains(defaultCertificate().c_str()));
      struct stat st {};
      ASSERT_EQ(::stat(defaultKey().c_str(), &st), 0);
      // The mask drops the file type bits from st_mode and leaves the permissions. A private key
      // must be readable and writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      std::optional<CertificateInfo> info = certificate::read(defaultCertificate());
      ASSERT_TRUE(info);
      // The common name is the first entry of hostNames, which the next test ties to the machine's
      // own host name.
      EXPECT_EQ(info->subject, "CN = " + TLSSettings::hostNames().front());
    } else if (c.existing) {
      EXPECT_EQ(readFile(defaultCertificate()), "kept\n");
    } else {
      // This covers the port being off and the configured file. In the latter row own.pem does not
      // exist, and even so no default certificate is made to stand in for it.
      EXPECT_FALSE(pathExists(defaultCertificate()));
    }
  }
}

TEST_F(TLSSettingsTest, TheSelfSignedCertificateNamesThisHostAndLoopback) {
  std::vector<std::string> names = TLSSettings::hostNames();
  // Three and not four, because on a machine that is itself called localhost the host name and the
  // loopback name are the same entry.
  ASSERT_GE(names.size(), 3u);
  // The zeroed buffer and the length of one less keep the name terminated even if gethostname has
  // to cut it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(names.front(), host);
  // A count of exactly one also catches a name that is listed twice.
  for (const char* local : {"localhost", "127.0.0.1", "::1"})
    EXPECT_EQ(std::count(names.begin(), names.end(), local), 1) << local;
}

// The sequence is a good pair, a good replacement, a mismatched pair and a good pair again. The
// configuration stays the same throughout; only the contents of the two files change between
// reloads.
TEST_F(TLSSettingsTest, AReplacedCertificateIsTakenAndABadOneLeavesTheOldInForce) {
  Config& cfg = load("tlsPortNo=12412\ntlsCertificate=" + path("tls/c.pem") + "\ntlsKey=" + path("tls/k.pem") + "\n");
  tlstest::Certificate first, second, third;
  ::mkdir(path("tls").c_str(), 0700);
  auto install = [&](const std::string& certificateFile, const std::string& keyFile) {
    writeFile(path("tls/c.pem"), readFile(certificateFile));
    writeFile(path("tls/k.pem"), readFile(keyFile), 0600);
  };

  install(first.certificateFile(), first.keyFile());
  TLSSettings::reload(cfg);
  EXPECT_EQ(fingerprintInForce(), fingerprintOf(first.certificateFile()));
  // The shared pointer keeps the first context alive after the reload below has put another one in
  // force.
  std::shared_ptr<const TLSContext> held = TLSSettings::current();  // a connection in progress

  install(second.certificateFile(), second.keyFile());
  TLSSettings::reload(cfg);
  EXPECT_EQ(fingerprintInForce(), fingerprintOf(second.certificateFile()));
  EXPECT_TRUE(TLSSettings::problem().isEmpty());
  // The connection that began before keeps its certificate, and it works.
  EXPECT_EQ(held->certificate().fingerprint, fingerprintOf(first.certificateFile()));
  // A handshake over the held context shows that it can still serve, not merely that its
  // fingerprint can be read. An empty string means no error.
  tlstest::Pair p(held);
  EXPECT_EQ(p.handshake(), "");

  install(third.certificateFile(), second.keyFile());  // a key that does not fit
  TLSSettings::reload(cfg);
  // The certificate file already holds the third certificate here, yet the second one remains in
  // force because the new pair failed to load.
  EXPECT_EQ(fingerprintInForce(), fingerprintOf(second.certificateFile()));
  EXPECT_TRUE(TLSSettings::problem().contains("does not belong to the certificate")) << TLSSettings::problem();
  EXPECT_TRUE(TLSSettings::problem().startsWith("TLS port 12412: "));

  install(third.certificateFile(), third.keyFile());
  TLSSettings::reload(cfg);
  EXPECT_EQ(fingerprintInForce(), fingerprintOf(third.certificateFile()));
  // A successful load also clears the problem left by the failed one.
  EXPECT_TRUE(TLSSettings::problem().isEmpty());
}

// The files are a valid pair, so the missing tlsPortNo alone is the reason that no context exists.
// This is a normal state and is not reported as a problem.
TEST_F(TLSSettingsTest, NothingIsLoadedWhileThePortIsOff) {
  tlstest::Certificate some;
  Config& cfg = load("tlsCertificate=" + some.certificateFile() + "\ntlsKey=" + some.keyFile() + "\n");
  TLSSettings::reload(cfg);
  EXPECT_EQ(TLSSettings::current(), nullptr);
  EXPECT_TRUE(TLSSettings::problem().isEmpty());
}

// Here the reload goes through Config and not through TLSSettings directly, which shows that the
// one leads to the other.
TEST_F(TLSSettingsTest, AConfigurationReloadTakesTheCertificate) {
  tlstest::Certificate some;
  Config& cfg = load("tlsPortNo=12412\ntlsCertificate=" + some.certificateFile() + "\ntlsKey=" + some.keyFile() + "\n");
  cfg.reload();  // its checks fail here (no tools): the TLS port is not theirs
  EXPECT_EQ(fingerprintInForce(), fingerprintOf(some.certificateFile()));
}

}  // namespace
