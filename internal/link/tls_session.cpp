/*
 * Builds GnuTLS sessions for the TCP and QUIC carriers, with TLS 1.3 priorities, optional ALPN and
 * no server name. A client session owns credentials whose verify function, verifyPeer, finds the
 * TlsSessionHooks through the session pointer and runs the configured check on the peer's chain. A
 * server session uses the credentials of a shared ServerCertificate and asks the client for no
 * certificate. For QUIC, both sides are also configured for ngtcp2. ServerCertificate::FromPem
 * loads the chain and key into credentials and keeps the leaf's DER bytes.
 */
#include "link/tls_session.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <vector>

namespace velmor::link {
namespace {

// TLS 1.3 only. QUIC also forbids the middlebox compatibility mode.
constexpr char kTcpPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// QUIC sessions also turn off the TLS 1.3 middlebox compatibility mode.
constexpr char kQuicPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Runs the configured check on the chain the server presented. Called by GnuTLS inside the
// handshake, on the task that drives it.
int verifyPeer(gnutls_session_t s) {
  auto* hooks = static_cast<TlsSessionHooks*>(gnutls_session_get_ptr(s));
  // Without hooks or with an empty check, the chain is accepted.
  if (!hooks || !hooks->check || !*hooks->check) return 0;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  std::vector<core::ByteView> chain;
  // When the server sent no certificates, certs is null and the check gets an empty chain.
  for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  hooks->check_ran = true;
  // The failure is kept so that handshakeError can return it instead of GnuTLS's generic
  // certificate error.
  hooks->failure = (*hooks->check)(chain);
  return hooks->failure ? GNUTLS_E_CERTIFICATE_ERROR : 0;
}

core::Error setCommon(gnutls_session_t s, const TlsConfig& config, TlsSession::Carrier carrier,
                      bool server) {
  const char* err_pos = nullptr;
  int rc = gnutls_priority_set_direct(
      s, carrier == TlsSession::Carrier::quic ? kQuicPriority : kTcpPriority, &err_pos);
  if (rc < 0) return gnutlsError("tls priority", rc);
  if (!config.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (auto& p : config.alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    // On a server the protocols are mandatory, so a client offering none of them is refused; a
    // client only offers its list.
    rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rc < 0) return gnutlsError("tls alpn", rc);
  }
  // No gnutls_server_name_set: the client sends no server name.
  return {};
}

unsigned initFlags(bool server, TlsSession::Carrier carrier) {
  // No session tickets are issued or used, so every connection runs a full handshake.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  // For QUIC, GnuTLS sends no EndOfEarlyData message.
  if (carrier == TlsSession::Carrier::quic) flags |= GNUTLS_NO_END_OF_EARLY_DATA;
  return flags;
}

}  // namespace

core::Error gnutlsError(std::string_view what, int rc) {
  return core::Error::New(std::string(what) + ": " + gnutls_strerror(rc));
}

core::Result<std::unique_ptr<TlsSession>> TlsSession::Client(const TlsConfig& config,
                                                             Carrier carrier,
                                                             TlsSessionHooks* hooks) {
  std::unique_ptr<TlsSession> t(new TlsSession());
  // The client owns these credentials, and the destructor frees them on every early return.
  int rc = gnutls_certificate_allocate_credentials(&t->own_cred_);
  if (rc < 0) return gnutlsError("tls credentials", rc);
  // No trust store and no gnutls_session_set_verify_cert: the chain and the host name are not
  // checked; the configured check is the whole verification.
  gnutls_certificate_set_verify_function(t->own_cred_, verifyPeer);
  rc = gnutls_init(&t->session_, initFlags(false, carrier));
  if (rc < 0) return gnutlsError("tls init", rc);
  if (auto e = setCommon(t->session_, config, carrier, false)) return e;
  rc = gnutls_credentials_set(t->session_, GNUTLS_CRD_CERTIFICATE, t->own_cred_);
  if (rc < 0) return gnutlsError("tls credentials", rc);
  if (carrier == Carrier::quic) {
    rc = ngtcp2_crypto_gnutls_configure_client_session(t->session_);
    if (rc != 0) return core::Error::New("quic: configuring the TLS client session failed");
  }
  // Keeps the address of config.verify_connection, so config must outlive the session; TlsConn
  // passes its own member copy.
  hooks->check = &config.verify_connection;
  gnutls_session_set_ptr(t->session_, hooks);
  return t;
}

core::Result<std::unique_ptr<TlsSession>> TlsSession::Server(const TlsConfig& config,
                                                             Carrier carrier,
                                                             TlsSessionHooks* hooks) {
  // Checked before anything is allocated.
  if (!config.certificate) return core::Error::New("tls: the server has no certificate");
  std::unique_ptr<TlsSession> t(new TlsSession());
  int rc = gnutls_init(&t->session_, initFlags(true, carrier));
  if (rc < 0) return gnutlsError("tls init", rc);
  if (auto e = setCommon(t->session_, config, carrier, true)) return e;
  rc = gnutls_credentials_set(
      t->session_, GNUTLS_CRD_CERTIFICATE,
      static_cast<gnutls_certificate_credentials_t>(config.certificate->credentials()));
  if (rc < 0) return gnutlsError("tls credentials", rc);
  // The server asks the client for no certificate.
  gnutls_certificate_server_set_request(t->session_, GNUTLS_CERT_IGNORE);
  if (carrier == Carrier::quic) {
    rc = ngtcp2_crypto_gnutls_configure_server_session(t->session_);
    if (rc != 0) return core::Error::New("quic: configuring the TLS server session failed");
  }
  gnutls_session_set_ptr(t->session_, hooks);
  return t;
}

TlsSession::~TlsSession() {
  // A server's credentials belong to its ServerCertificate, so only the client's own_cred_ is
  // freed here.
  if (session_) gnutls_deinit(session_);
  if (own_cred_) gnutls_certificate_free_credentials(own_cred_);
}

std::string TlsSession::SelectedAlpn() const {
  gnutls_datum_t p{};
  // Empty when no protocol was negotiated or the query fails.
  if (gnutls_alpn_get_selected_protocol(session_, &p) < 0 || !p.data) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

core::Result<std::shared_ptr<const ServerCertificate>> ServerCertificate::FromPem(
    std::string_view chain, std::string_view key) {
  std::shared_ptr<ServerCertificate> c(new ServerCertificate());
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return gnutlsError("tls credentials", rc);
  // Stored at once so that the destructor frees the credentials on any later failure.
  c->cred_ = cred;
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(const_cast<char*>(chain.data())),
                    static_cast<unsigned>(chain.size())};
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                    static_cast<unsigned>(key.size())};
  rc = gnutls_certificate_set_x509_key_mem(cred, &cd, &kd, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return gnutlsError("tls server certificate", rc);
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  // Importing PEM text takes its first certificate, the leaf, since the chain is given leaf first.
  rc = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_PEM);
  gnutls_datum_t der{};
  // Exports only when the import succeeded; the certificate object is freed either way.
  if (rc >= 0) rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  gnutls_x509_crt_deinit(crt);
  if (rc < 0) return gnutlsError("tls server certificate", rc);
  c->leaf_der_.assign(der.data, der.data + der.size);
  // The DER buffer was allocated by GnuTLS and is freed once copied.
  gnutls_free(der.data);
  return std::shared_ptr<const ServerCertificate>(std::move(c));
}

ServerCertificate::~ServerCertificate() {
  if (cred_)
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

}  // namespace velmor::link
