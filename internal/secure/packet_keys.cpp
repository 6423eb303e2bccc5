/*
 * Implements key agreement and derivation with OpenSSL. X25519 keys are generated or loaded into
 * shared pointers that free them. AgreeX25519 derives the raw shared secret with the peer's public
 * key, PacketKeyInfo builds the info string that names one direction, and DerivePacketKey runs
 * HKDF-SHA256 over the secret and that info. Each OpenSSL handle is held by a smart pointer with a
 * matching free functor, so every early return releases it.
 */
#include "secure/packet_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include "core/crypto.h"
#include "secure/hello.h"

namespace velmor::secure {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Turns OpenSSL's null result into an error; otherwise the shared pointer takes ownership of the
// key.
core::Result<SharedPkey> share(EVP_PKEY* key) {
  if (!key) return core::openssl_error("x25519");
  return SharedPkey(key, PkeyFree{});
}

}  // namespace

core::Result<SharedPkey> GenerateX25519() {
  return share(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
}

core::Result<SharedPkey> X25519FromPrivate(core::ByteView private_key) {
  return share(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(),
                                               private_key.size()));
}

core::Result<core::Bytes> X25519Public(EVP_PKEY* key) {
  core::Bytes out(kEphemeralSize);
  // size goes in as the room available and comes back as the bytes written, so the check below
  // demands exactly 32.
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != kEphemeralSize)
    return core::openssl_error("x25519");
  return out;
}

core::Result<SecretKey> AgreeX25519(EVP_PKEY* own, core::ByteView peer_public) {
  // The peer key is parsed first, so a malformed peer key fails before any context is made.
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key_ex(
      nullptr, "X25519", nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return core::openssl_error("x25519: bad peer key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  SecretKey secret{};
  std::size_t size = secret.size();
  // The secret is only returned if exactly 32 bytes were derived.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != secret.size())
    return core::openssl_error("x25519");
  // OpenSSL already refuses an all-zero result; checked again so that no build lets one through.
  static constexpr SecretKey kZero{};
  // CRYPTO_memcmp takes the same time whatever the secret's bytes are.
  if (CRYPTO_memcmp(secret.data(), kZero.data(), secret.size()) == 0)
    return core::Error::New("x25519: all-zero shared secret (low-order peer key)");
  return secret;
}

core::Bytes PacketKeyInfo(std::string_view from_id, std::string_view to_id,
                          core::ByteView from_ephemeral, core::ByteView to_ephemeral) {
  core::Bytes info;
  // 17 label bytes + 64 + 64 hex digits + 32 + 32 key bytes = 209.
  info.reserve(kPacketKeyInfoSize);
  info.insert(info.end(), kPacketKeyLabel.begin(), kPacketKeyLabel.end());
  // The IDs go in as hex text. Swapping the from and to arguments gives the info, and so the key,
  // of the other direction.
  info.insert(info.end(), from_id.begin(), from_id.end());
  info.insert(info.end(), to_id.begin(), to_id.end());
  info.insert(info.end(), from_ephemeral.begin(), from_ephemeral.end());
  info.insert(info.end(), to_ephemeral.begin(), to_ephemeral.end());
  return info;
}

core::Result<SecretKey> DerivePacketKey(const SecretKey& secret, core::ByteView info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  // The context keeps its own reference to the KDF, so the fetched handle can be freed at once;
  // freeing a null one does nothing.
  EVP_KDF_free(kdf);
  if (!ctx) return core::openssl_error("hkdf");
  // No salt parameter: HKDF then uses the hash-length zero string, as RFC 5869 says for an
  // empty salt.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  SecretKey key{};
  // The parameters are applied and the 32-byte key derived in this one call.
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1)
    return core::openssl_error("hkdf");
  return key;
}

}  // namespace velmor::secure
