// A GnuTLS session set up the way every carrier needs it. Internal to link: the TCP TLS
// connection and the QUIC connection both build their sessions here.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>

#include "core/result.h"
#include "link/tls_config.h"

namespace velmor::link {

// Per-session state reachable from GnuTLS callbacks through the session pointer. The QUIC
// crypto helper reads that pointer as an ngtcp2_crypto_conn_ref, so that member comes first.
struct TlsSessionHooks {
  ngtcp2_crypto_conn_ref quic{};  // used by QUIC sessions only
  const ConnectionCheck* check = nullptr;
  core::Error failure;  // what the check refused, for the dialer to return
  bool check_ran = false;
};
static_assert(std::is_standard_layout_v<TlsSessionHooks>);

class TlsSession {
 public:
  enum class Carrier { tcp, quic };

  // hooks must outlive the session.
  static core::Result<std::unique_ptr<TlsSession>> Client(const TlsConfig& config, Carrier carrier,
                                                          TlsSessionHooks* hooks);
  static core::Result<std::unique_ptr<TlsSession>> Server(const TlsConfig& config, Carrier carrier,
                                                          TlsSessionHooks* hooks);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t get() const { return session_; }
  // The negotiated application protocol, empty when none.
  std::string SelectedAlpn() const;

 private:
  TlsSession() = default;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t own_cred_ = nullptr;  // client sessions only
};

// "<what>: <GnuTLS's text for rc>".
core::Error gnutlsError(std::string_view what, int rc);

}  // namespace velmor::link
