// From two Hellos to the two directional packet keys: X25519 between the own session key and
// the peer's Ephemeral, then HKDF-SHA256 with an empty salt and an info string that names the
// direction (sender's and receiver's device IDs and Ephemeral keys).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace velmor::secure {

// The 16 characters and their terminating zero byte.
inline constexpr std::string_view kPacketKeyLabel{"Velmor packet v1\0", 17};
inline constexpr std::size_t kPacketKeyInfoSize = 209;
inline constexpr std::size_t kSharedSecretSize = 32;

using SecretKey = std::array<std::uint8_t, 32>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using SharedPkey = std::shared_ptr<EVP_PKEY>;

// A fresh X25519 key pair from the system's random source.
core::Result<SharedPkey> GenerateX25519();
// The X25519 key with this 32-byte private half.
core::Result<SharedPkey> X25519FromPrivate(core::ByteView private_key);
core::Result<core::Bytes> X25519Public(EVP_PKEY* key);
// The shared secret with the peer's 32-byte public key. Fails as OpenSSL reports for a key it
// cannot use, and for an all-zero result (a low-order peer key).
core::Result<SecretKey> AgreeX25519(EVP_PKEY* own, core::ByteView peer_public);

// kPacketKeyLabel || hex(from_id) || hex(to_id) || from_ephemeral || to_ephemeral: 209 bytes for
// 64-digit IDs and 32-byte keys.
core::Bytes PacketKeyInfo(std::string_view from_id, std::string_view to_id,
                          core::ByteView from_ephemeral, core::ByteView to_ephemeral);
// HKDF-SHA256(ikm = secret, salt = empty, info), 32 bytes.
core::Result<SecretKey> DerivePacketKey(const SecretKey& secret, core::ByteView info);

}  // namespace velmor::secure
