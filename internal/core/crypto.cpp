/*
 * Wraps OpenSSL's EVP calls for hashing, random bytes and Ed25519. OpenSSL objects are held by
 * unique_ptrs with freeing deleters, so every early return releases them. Failures become Errors
 * through openssl_error, which also empties the thread's error queue. Key generation draws a seed
 * from fill_random and passes it to ed25519_key_from_seed, while signing rebuilds the key from the
 * seed half alone.
 */
#include "core/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace velmor::core {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

Error openssl_error(std::string_view what) {
  // Only the oldest queued code is put into the message; the others are discarded by the clear
  // below.
  unsigned long code = ERR_get_error();
  std::string reason = "failed";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return Error::New(std::string(what) + ": " + reason);
}

Bytes sha256(ByteView data) {
  Bytes out(kSha256Size);
  unsigned int size = 0;
  // SHA-256 through the default provider cannot fail on in-memory input.
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

Error fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so large buffers are filled in INT_MAX-sized pieces:
    // 3221225472 bytes take a call for 2147483647 and then one for 1073741825.
    std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1)
      return openssl_error("crypto/rand");
    done += chunk;
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t size) {
  Bytes out(size);
  // On failure the partly filled buffer is dropped and only the error is returned.
  if (auto err = fill_random(out)) return err;
  return out;
}

Result<Bytes> ed25519_key_from_seed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize)
    return Error::New("ed25519: bad seed length: " + std::to_string(seed.size()));
  // OpenSSL derives the public half from the seed; below, the seed fills bytes 0 to 31 and the
  // public key is written straight into bytes 32 to 63.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return openssl_error("ed25519");
  Bytes out(kEd25519PrivateKeySize);
  std::copy(seed.begin(), seed.end(), out.begin());
  std::size_t size = kEd25519PublicKeySize;
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data() + kEd25519SeedSize, &size) != 1 ||
      size != kEd25519PublicKeySize)
    return openssl_error("ed25519");
  return out;
}

Result<Bytes> ed25519_generate_key() {
  Bytes seed(kEd25519SeedSize);
  if (auto err = fill_random(seed)) return err;
  auto key = ed25519_key_from_seed(seed);
  // The seed is wiped whether or not derivation succeeded; the returned key still holds its own
  // copy in the first 32 bytes.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<Bytes> ed25519_sign(ByteView private_key, ByteView message) {
  if (private_key.size() != kEd25519PrivateKeySize)
    return Error::New("ed25519: bad private key length: " + std::to_string(private_key.size()));
  // Only the first 32 bytes, the seed, are passed, so the trailing public half is never checked
  // against it.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(),
                                        kEd25519SeedSize));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return openssl_error("ed25519");
  Bytes signature(kEd25519SignatureSize);
  std::size_t size = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != kEd25519SignatureSize)
    return openssl_error("ed25519");
  return signature;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // A refused signature leaves reasons queued; they mean nothing to a later caller.
  ERR_clear_error();
  return ok;
}

}  // namespace velmor::core
