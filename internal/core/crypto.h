// Small generic cryptographic helpers over OpenSSL libcrypto: SHA-256, the system's random
// source and Ed25519 in the 64-byte private key form (32-byte seed followed by the 32-byte
// public key), which is how machine keys are kept and passed around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace velmor::core {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;  // seed || public key
inline constexpr std::size_t kEd25519SignatureSize = 64;

Bytes sha256(ByteView data);

// Fills `out` from the system's cryptographic random source.
Error fill_random(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t size);

// A fresh key pair from the random source, in the 64-byte form.
Result<Bytes> ed25519_generate_key();
// The 64-byte form for a 32-byte seed (the public half is derived from the seed).
Result<Bytes> ed25519_key_from_seed(ByteView seed);
// Plain Ed25519 (no pre-hash, no context). The key is the 64-byte form; the signature is made
// from its seed, so a key whose public half does not belong to its seed yields a signature
// that fails verification under that public half.
Result<Bytes> ed25519_sign(ByteView private_key, ByteView message);
// False for a public key that is not 32 bytes, a signature that is not 64 bytes, or any
// signature that does not verify.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// "<what>: <the first queued OpenSSL reason>" (or "<what>: failed"); empties OpenSSL's
// per-thread error queue so that a later failure does not report a stale reason.
Error openssl_error(std::string_view what);

}  // namespace velmor::core
