// A self-signed certificate and key for a benchmark's TLS servers, made by
// the openssl command in a temporary folder that goes with the object.
// Declare it before anything that reads the files when it stops (nginx
// reads its configuration, certificate included, on the way out).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Harness.h"

struct BenchCertificate {
  std::string dir, certificate, key;
  std::string error;  // why there is none; empty when made

  explicit BenchCertificate(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      error = "mkdtemp failed";
      return;
    }
    dir = pattern;
    certificate = dir + "/cert.pem";
    key = dir + "/key.pem";
    error = e2e::makeTestCertificate(dir);
  }
  ~BenchCertificate() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  BenchCertificate(const BenchCertificate&) = delete;
  BenchCertificate& operator=(const BenchCertificate&) = delete;
};
