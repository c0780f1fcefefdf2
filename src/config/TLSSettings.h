// The certificate and key of the TLS port (tlsPortNo) and the TLS context
// in force.
//
// Files: tlsCertificate and tlsKey name PEM files (the certificate file may
// hold the chain, and the key too when tlsKey is empty). When neither is
// set, the pair "tls-certificate.pem" / "tls-key.pem" in the configuration
// directory is used; the first start with the TLS port on makes it, as a
// self-signed certificate for the host's names, owned by the service user
// (the key mode 0600).
//
// The context in force is replaced as a whole by each successful reload
// (Config::reload, SIGHUP); connections in progress keep the one they
// started with. A reload that fails keeps the context in force (if any)
// and records what is wrong, for the log and the status page; the plain
// port is never affected.
//
// Threads: reload runs on the reloading thread; current, problem and
// certificateInForce may be called from any thread at any time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Certificate.h"
#include "core/String.h"

class Config;
class TLSContext;

class TLSSettings {
 public:
  static constexpr const char* kDefaultCertificate = "tls-certificate.pem";
  static constexpr const char* kDefaultKey = "tls-key.pem";

  struct Files {
    std::string certificate;
    std::string key;
    bool configured = false;  // named by the configuration, not the default pair
  };
  // The files the configuration names, or the default pair.
  static Files files(const Config& cfg);

  // At start-up, before the rights are dropped: makes the default pair when
  // the TLS port is on, no file is configured and the default certificate
  // does not exist. Returns the lines for the log (written once it is
  // open); a failure to make the pair is one of them.
  static std::vector<String> prepare(const Config& cfg);

  // Loads the files and puts the new context in force, logging the
  // certificate when it changed; on failure logs why and keeps the old
  // context. Does nothing while the TLS port is off.
  static void reload(const Config& cfg);

  // The context for a new connection; null when none could be loaded.
  static std::shared_ptr<const TLSContext> current();
  // Why the TLS port does not serve: it could not be bound (kept until the
  // next start), else why the last reload failed; empty when it serves.
  static String problem();
  static void setPortProblem(const String& text);
  // The certificate of the context in force.
  static std::optional<CertificateInfo> certificateInForce();

  // The names a self-signed certificate of this host is made for: the
  // host name, its canonical name, "localhost" and the loopback addresses.
  static std::vector<std::string> hostNames();

  // Forgets the context and the problem (tests).
  static void reset();
};
