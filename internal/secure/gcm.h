// One direction of AES-256-GCM (12-byte nonce, 16-byte tag) with its key schedule set up once:
// each packet only loads a new nonce into the same OpenSSL context. Not synchronised; the
// owning channel's lock guards it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace velmor::secure {

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
// AES-256-GCM as fetched from the default provider; fetched once per Session and shared with
// its channels' contexts.
using SharedCipher = std::shared_ptr<EVP_CIPHER>;
core::Result<SharedCipher> FetchAes256Gcm();

inline constexpr std::size_t kAes256KeySize = 32;

class Gcm {
 public:
  enum class Direction { seal, open };

  static core::Result<Gcm> New(const EVP_CIPHER* cipher, core::ByteView key, Direction dir);

  // Encrypts `in` into `out` (which may be in.data() itself, for sealing in place) and writes
  // the 16-byte tag.
  core::Error Seal(const std::uint8_t* nonce, core::ByteView aad, core::ByteView in,
                   std::uint8_t* out, std::uint8_t* tag);
  // Decrypts `in` into `out` (which may be in.data()). On a tag mismatch returns
  // ErrAuthentication() and wipes out, so unauthenticated plaintext never reaches a caller.
  core::Error Open(const std::uint8_t* nonce, core::ByteView aad, core::ByteView in,
                   std::uint8_t* out, const std::uint8_t* tag);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  explicit Gcm(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

}  // namespace velmor::secure
