// TLS configuration shared by every carrier. This system speaks TLS 1.3 only, sends no server
// name and trusts no certificate authority: a client learns who the server is from the check it
// runs on the server's certificate chain, and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::link {

// The application protocol of the QUIC carriers.
inline constexpr char kLinkAlpn[] = "velmor-link/1";

// A server's certificate chain and private key, loaded once and shared by every session.
class ServerCertificate {
 public:
  // PEM text of the chain (leaf first) and of the private key.
  static core::Result<std::shared_ptr<const ServerCertificate>> FromPem(std::string_view chain,
                                                                        std::string_view key);
  ~ServerCertificate();
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  // The DER bytes of the leaf certificate.
  const core::Bytes& LeafDer() const { return leaf_der_; }
  void* credentials() const { return cred_; }  // gnutls_certificate_credentials_t

 private:
  ServerCertificate() = default;
  void* cred_ = nullptr;
  core::Bytes leaf_der_;
};

// Checks the server's certificate chain (DER, leaf first; empty when the server sent none). An
// error aborts the handshake, and the dialer returns that error itself.
using ConnectionCheck = std::function<core::Error(std::span<const core::ByteView> chain)>;

struct TlsConfig {
  // Client: the protocols offered (none on TCP). Server: the protocols accepted; when the list
  // is not empty a client that offers none of them is refused.
  std::vector<std::string> alpn;
  // Client: runs once the server's certificate has arrived.
  ConnectionCheck verify_connection;
  // Server: the certificate to present.
  std::shared_ptr<const ServerCertificate> certificate;
};

}  // namespace velmor::link
