/*
 * Builds self-signed ECDSA certificates with GnuTLS and returns each as PEM, as DER and as a
 * SHA-256 pin of the DER, throwing on any GnuTLS failure. TempDir makes a freshly named directory
 * that its destructor removes along with everything in it.
 */
#include "support/test_cert.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/crypto.h"

namespace velmor::testing {
namespace {

void check(int rc, const char* what) {
  // GnuTLS reports failures as negative codes, and any of them becomes an exception naming the
  // step.
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

std::string exportPem(gnutls_datum_t d) {
  // Copies the exported bytes and then frees GnuTLS's buffer, so a datum can pass through here
  // only once.
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

}  // namespace

std::shared_ptr<const link::ServerCertificate> TestCert::Server() const {
  auto c = link::ServerCertificate::FromPem(cert_pem, key_pem);
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

TestCert MakeCert(std::time_t not_before, std::time_t not_after) {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "privkey init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "privkey generate");
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // Clearing the top bit keeps the serial a positive DER integer.
  serial[0] &= 0x7F;
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "velmor-test", 11),
        "dn");
  check(
      gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "velmor-test", 11),
      "issuer");
  check(gnutls_x509_crt_set_activation_time(crt, not_before), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, not_after), "expiration");
  check(gnutls_x509_crt_set_key(crt, key), "key");
  // Signing with the certificate as its own issuer makes it self-signed, and its subject and
  // issuer carry the same common name.
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");

  TestCert out;
  gnutls_datum_t d;
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d), "export");
  out.cert_pem = exportPem(d);
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &d), "export key");
  out.key_pem = exportPem(d);
  // The DER form is exported separately from the PEM, so the pin is the hash of the same leaf
  // bytes that PinnedConfig hashes from chain[0].
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "export der");
  out.der.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  out.pin = core::sha256(out.der);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

TestCert MakeValidCert() {
  std::time_t now = std::time(nullptr);
  return MakeCert(now - 3600, now + 86400);
}

// A random name made here and created only if nobody holds it yet, which is what mkdtemp does
// and what Windows, without mkdtemp, needs as well.
TempDir::TempDir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t r[6];
    // A failed random fill ends the attempts, and the constructor then throws.
    if (core::fill_random(r)) break;
    auto p = std::filesystem::temp_directory_path() / ("velmor-link-" + core::hex_encode(r));
    std::error_code ec;
    // create_directory returns false when the name already exists, which moves on to a fresh name.
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);  // mkdtemp's 0700
      path_ = p.generic_string();
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace velmor::testing
