// The server side of TLS: one OpenSSL context with the certificate chain
// and key of the TLS port. TLS 1.2 and 1.3 only, OpenSSL's default cipher
// choice, no compression, no renegotiation.
//
// A context is immutable once loaded and shared: the port's current one is
// handed to each new connection (std::shared_ptr), so that a reload can put
// a new one in place while connections in progress keep theirs.
#pragma once

#include <memory>
#include <string>

#include "core/Certificate.h"

typedef struct ssl_ctx_st SSL_CTX;

class TLSContext {
 public:
  // Reads the chain (the server's certificate first, then intermediates)
  // and the key (PEM, unencrypted; keyFile may be the chain's file when it
  // holds the key too) and checks that the key belongs to the certificate
  // and that the certificate is valid now. Throws Exception with a message
  // naming the file and what is wrong with it.
  static std::shared_ptr<TLSContext> load(const std::string& certificateFile, const std::string& keyFile);

  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  const CertificateInfo& certificate() const { return info_; }
  const std::string& certificateFile() const { return certificateFile_; }

 private:
  TLSContext(SSL_CTX* ctx, CertificateInfo info, std::string certificateFile)
      : ctx_(ctx), info_(std::move(info)), certificateFile_(std::move(certificateFile)) {}

  SSL_CTX* ctx_;
  CertificateInfo info_;
  std::string certificateFile_;
};
