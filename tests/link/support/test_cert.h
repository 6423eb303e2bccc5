// Self-signed test certificates made with GnuTLS, with chosen validity periods, and helpers to
// put them in files for outside TLS servers.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "link/tls_config.h"

namespace velmor::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  core::Bytes der;  // the leaf certificate
  core::Bytes pin;  // SHA-256 of der

  std::shared_ptr<const link::ServerCertificate> Server() const;
};

// An ECDSA P-256 certificate valid from not_before to not_after (seconds since the epoch).
TestCert MakeCert(std::time_t not_before, std::time_t not_after);
// Valid from an hour ago for a day.
TestCert MakeValidCert();

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace velmor::testing
