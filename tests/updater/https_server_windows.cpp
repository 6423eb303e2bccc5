/*
 * Serves HTTPS on loopback with GnuTLS over core::TcpListener. The constructor makes a fresh key
 * and self-signed certificate and loads them as credentials. It then listens on a free port and
 * starts an acceptor thread. serve takes one connection at a time, and answer runs a TLS session
 * over it through push and pull, which adapt core::Conn to GnuTLS's transport. The destructor
 * cancels the context and closes the listener so Accept fails and the thread can be joined.
 */
#include "https_server_windows.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <ctime>

namespace velmor::updater {

// Owns the three GnuTLS objects and frees them in the reverse order of creation. It skips any
// still null after a failed setup.
struct HttpsServer::Credentials {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t creds = nullptr;
  ~Credentials() {
    if (creds) gnutls_certificate_free_credentials(creds);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

namespace {

// A self-signed certificate for "localhost" that may stand as its own trust anchor: valid from
// an hour ago for a day, a CA by its basic constraints.
bool makeCertificate(gnutls_x509_privkey_t& key, gnutls_x509_crt_t& crt, core::Bytes& der) {
  const std::time_t now = std::time(nullptr);
  unsigned char serial[] = {0x01, 0x23, 0x45, 0x67};
  const char* name = "localhost";
  // The chain stops at the first failing call and returns false. Objects already created stay in
  // key and crt for Credentials to free.
  if (gnutls_x509_privkey_init(&key) < 0 ||
      gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0 ||
      gnutls_x509_crt_init(&crt) < 0 || gnutls_x509_crt_set_version(crt, 3) < 0 ||
      gnutls_x509_crt_set_serial(crt, serial, sizeof serial) < 0 ||
      gnutls_x509_crt_set_activation_time(crt, now - 3600) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt, now + 86400) < 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, 9) < 0 ||
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name, 9, GNUTLS_FSAN_SET) < 0 ||
      gnutls_x509_crt_set_basic_constraints(crt, 1, -1) < 0 ||
      gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN) <
          0 ||
      gnutls_x509_crt_set_key(crt, key) < 0 ||
      gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0)
    return false;
  gnutls_datum_t out{};
  if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out) < 0) return false;
  der.assign(out.data, out.data + out.size);
  // GnuTLS allocated the DER buffer, so it is copied into der and released with gnutls_free.
  gnutls_free(out.data);
  return true;
}

ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
  auto r = static_cast<core::Conn*>(p)->Write(
      core::ByteView(static_cast<const std::uint8_t*>(data), size));
  // A failed write becomes -1, which GnuTLS treats as a transport error.
  return r ? static_cast<ssize_t>(*r) : -1;
}

ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
  auto r = static_cast<core::Conn*>(p)->Read(
      std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), size));
  // End of stream maps to 0, which GnuTLS reads as the peer closing. Any other read error maps to
  // -1.
  return r ? static_cast<ssize_t>(*r) : (core::is_eof(r.error()) ? 0 : -1);
}

// One exchange: the handshake, the request's head, the answer, the close.
void answer(core::Conn& conn, gnutls_certificate_credentials_t creds, const std::string& body) {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER) < 0) return;
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
  // The session keeps conn's address, which stays valid because the session is freed before answer
  // returns.
  gnutls_transport_set_ptr(session, &conn);
  gnutls_transport_set_push_function(session, push);
  gnutls_transport_set_pull_function(session, pull);
  int rc;
  // Non-fatal results such as an interrupted call are retried until the handshake succeeds or
  // fails fatally.
  do rc = gnutls_handshake(session);
  while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc == 0) {
    std::string head;
    char buf[1024];
    // Reads until the blank line that ends the request head. A failed or closed read stops early
    // and the 200 is sent anyway, and the request itself is never examined.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    gnutls_record_send(session, response.data(), response.size());
    // GNUTLS_SHUT_WR sends the closing alert without waiting for the client's reply.
    gnutls_bye(session, GNUTLS_SHUT_WR);
  }
  // Reached on every path after a successful init, including a failed handshake.
  gnutls_deinit(session);
}

}  // namespace

HttpsServer::HttpsServer(std::string body)
    : body_(std::move(body)),
      credentials_(std::make_unique<Credentials>()),
      ctx_(core::Context().WithCancel()) {
  Credentials& c = *credentials_;
  // On any failure certificateDer_ is cleared and listener_ stays null, so ready() reports false
  // and no thread starts.
  if (!makeCertificate(c.key, c.crt, certificateDer_) ||
      gnutls_certificate_allocate_credentials(&c.creds) < 0 ||
      gnutls_certificate_set_x509_key(c.creds, &c.crt, 1, c.key) < 0) {
    certificateDer_.clear();
    return;
  }
  // Port 0 lets the system choose a free port, which port() reads back from the listener.
  auto listener = core::TcpListener::Listen("127.0.0.1:0");
  if (!listener) return;
  listener_ = std::move(*listener);
  // The thread starts last, once listener_ is set, because serve uses it immediately.
  acceptor_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  // Cancelling and closing first unblock a pending Accept. Joining before the members are
  // destroyed keeps serve from touching listener_ or credentials_ after they are freed.
  ctx_.Cancel();
  if (listener_) listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
}

// The acceptor task: one connection at a time, until the server is destroyed.
void HttpsServer::serve() {
  for (;;) {
    auto conn = listener_->Accept(ctx_);
    // Accept fails once the context is cancelled or the listener is closed, which ends the thread.
    if (!conn) return;
    // A client that stops half way does not hold the server past the test.
    (void)(*conn)->SetDeadline(core::Clock::now() + std::chrono::seconds(10));
    answer(**conn, credentials_->creds, body_);
  }
}

}  // namespace velmor::updater
