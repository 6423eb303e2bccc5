/*
 * Implements the pin check: the leaf certificate's SHA-256 is compared with the pin in constant
 * time, then its validity period is read with GnuTLS. The three refusal errors are each built once
 * as fatal errors and returned by reference, and pinnedTLS wraps the check in the TLS
 * configuration's verify callback.
 */
#include "dial/pinned_tls.h"

#include <gnutls/x509.h>

#include <optional>

#include "core/crypto.h"

namespace velmor::dial {
namespace {

struct Validity {
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// Returns none when GnuTLS cannot initialise, cannot parse the DER, or reports -1 for either time;
// the caller treats none as expired.
std::optional<Validity> validityOf(core::ByteView der) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  std::optional<Validity> v;
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) >= 0) {
    v = Validity{gnutls_x509_crt_get_activation_time(crt),
                 gnutls_x509_crt_get_expiration_time(crt)};
    if (v->not_before == static_cast<std::time_t>(-1) ||
        v->not_after == static_cast<std::time_t>(-1))
      v.reset();
  }
  // Frees the certificate on every path once it was initialised.
  gnutls_x509_crt_deinit(crt);
  return v;
}

}  // namespace

const core::Error& ErrNoServerCertificate() {
  static const core::Error e = core::Error::Fatal("Сервер не прислал сертификат");
  return e;
}

const core::Error& ErrCertificateMismatch() {
  static const core::Error e =
      core::Error::Fatal("Сертификат сервера не соответствует этой сборке");
  return e;
}

const core::Error& ErrCertificateExpired() {
  static const core::Error e = core::Error::Fatal("Срок действия сертификата истёк");
  return e;
}

core::Error checkPinnedCertificate(std::span<const core::ByteView> chain, core::ByteView pin,
                                   std::time_t now) {
  if (chain.empty()) return ErrNoServerCertificate();
  // Only the leaf is hashed; the rest of the chain is not looked at.
  if (!core::constant_time_equal(core::sha256(chain[0]), pin)) return ErrCertificateMismatch();
  auto v = validityOf(chain[0]);
  // Both ends count as valid: now equal to not_after passes, one second later fails.
  if (!v || now < v->not_before || now > v->not_after) return ErrCertificateExpired();
  return {};
}

link::TlsConfig pinnedTLS(core::ByteView pin) {
  link::TlsConfig config;
  config.verify_connection =
      [pin = core::Bytes(pin.begin(), pin.end())](std::span<const core::ByteView> chain) {
        return checkPinnedCertificate(chain, pin, std::time(nullptr));
      };
  return config;
}

}  // namespace velmor::dial
