/*
 * Builds a self-signed X.509 certificate with GnuTLS. It uses a fresh ECDSA P-256 key, a random
 * 16-byte serial, one common name, and a validity window from an hour ago to valid_days ahead. The
 * certificate is signed by its own key with SHA-256, and the certificate and key are returned as
 * PEM. CertificateFingerprint parses a PEM certificate back and hashes its DER encoding. GnuTLS
 * handles are held by unique_ptr with deleters, so every early error return frees them. Export
 * buffers allocated by GnuTLS are copied and then released with gnutls_free.
 */
#include "coordinator/self_signed.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

#include "core/crypto.h"

namespace velmor::coordinator {
namespace {

// Appends GnuTLS's message for rc to the name of the step that failed.
core::Error tls_error(std::string_view what, int rc) {
  return core::Error::New(std::string(what) + ": " + gnutls_strerror(rc));
}

// These deleters let unique_ptr release GnuTLS objects on every return path.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};

// Common export step: fn fills a GnuTLS-allocated buffer, which is copied into a string and freed.
// Captureless lambdas convert to this function pointer, so the certificate and the key share the
// same path.
core::Result<std::string> export_pem(int (*fn)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*),
                                     void* obj) {
  gnutls_datum_t out{};
  int rc = fn(obj, GNUTLS_X509_FMT_PEM, &out);
  if (rc < 0) return tls_error("export PEM", rc);
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

}  // namespace

core::Result<CertificatePem> MakeSelfSignedCertificate(int valid_days) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return tls_error("key init", rc);
  std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(raw_key);
  // GNUTLS_CURVE_TO_BITS passes the curve through the bits argument, selecting SECP256R1.
  if (int rc = gnutls_x509_privkey_generate(raw_key, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return tls_error("generate key", rc);

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return tls_error("certificate init", rc);
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw_crt);
  // The 16 random bytes become the serial. DER integers are signed, hence the top bit of the first
  // byte is cleared below.
  auto serial = core::random_bytes(16);
  if (!serial) return serial.error();
  (*serial)[0] &= 0x7f;  // a positive serial number
  std::time_t now = std::time(nullptr);
  static const char kName[] = "Velmor coordinator";
  // Each step runs only while rc is non-negative, so one check after the chain reports the first
  // failure. Version 3 is what allows the key-usage extension set further down.
  int rc = gnutls_x509_crt_set_version(raw_crt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(raw_crt, serial->data(), serial->size());
  // Activation is set an hour back, so a client clock somewhat behind this host's still finds the
  // certificate valid.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(raw_crt, now - 3600);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_expiration_time(raw_crt, now + std::time_t(valid_days) * 86400);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_dn_by_oid(raw_crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName,
                                       sizeof kName - 1);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(raw_crt, raw_key);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(raw_crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // Issuer and subject are the same certificate, signed with its own key.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(raw_crt, raw_crt, raw_key, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return tls_error("make certificate", rc);

  auto cert_pem = export_pem(
      [](void* c, gnutls_x509_crt_fmt_t f, gnutls_datum_t* o) {
        return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(c), f, o);
      },
      raw_crt);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = export_pem(
      [](void* k, gnutls_x509_crt_fmt_t f, gnutls_datum_t* o) {
        return gnutls_x509_privkey_export2(static_cast<gnutls_x509_privkey_t>(k), f, o);
      },
      raw_key);
  if (!key_pem) return key_pem.error();
  return CertificatePem{std::move(*cert_pem), std::move(*key_pem)};
}

core::Result<core::Bytes> CertificateFingerprint(const std::string& pem) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return tls_error("certificate init", rc);
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw);
  // The datum only points into pem, which must outlive the import call.
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                    static_cast<unsigned>(pem.size())};
  // Imports the first PEM certificate found in the text.
  if (int rc = gnutls_x509_crt_import(raw, &in, GNUTLS_X509_FMT_PEM); rc < 0)
    return tls_error("read certificate", rc);
  gnutls_datum_t der{};
  if (int rc = gnutls_x509_crt_export2(raw, GNUTLS_X509_FMT_DER, &der); rc < 0)
    return tls_error("export certificate", rc);
  // Hashing the DER form makes the fingerprint independent of PEM line wrapping and any
  // surrounding text.
  core::Bytes digest = core::sha256({der.data, der.size});
  gnutls_free(der.data);
  return digest;
}

}  // namespace velmor::coordinator
