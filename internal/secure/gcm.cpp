/*
 * Wraps OpenSSL's EVP interface for AES-256-GCM. FetchAes256Gcm fetches the cipher once into a
 * shared pointer that frees it. Gcm::New binds a context to that cipher, a key and a direction,
 * with no nonce yet. Each Seal or Open then loads only a fresh nonce, feeds the additional data
 * with no output buffer, processes the text, and gets or sets the 16-byte tag. Open wipes its
 * output when the tag fails.
 */
#include "secure/gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>

#include "core/crypto.h"
#include "secure/errors.h"
#include "secure/packet.h"

namespace velmor::secure {

core::Result<SharedCipher> FetchAes256Gcm() {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) return core::openssl_error("aes-256-gcm");
  return SharedCipher(cipher, CipherFree{});
}

core::Result<Gcm> Gcm::New(const EVP_CIPHER* cipher, core::ByteView key, Direction dir) {
  if (key.size() != kAes256KeySize) return core::Error::New("aes-256-gcm: bad key length");
  // The context is owned by gcm at once, so every early return below frees it.
  Gcm gcm(EVP_CIPHER_CTX_new());
  if (!gcm.ctx_) return core::openssl_error("aes-256-gcm");
  int enc = dir == Direction::seal ? 1 : 0;
  // The default nonce length of GCM is the 12 bytes used here.
  if (EVP_CipherInit_ex2(gcm.ctx_.get(), cipher, key.data(), nullptr, enc, nullptr) != 1)
    return core::openssl_error("aes-256-gcm");
  return gcm;
}

core::Error Gcm::Seal(const std::uint8_t* nonce, core::ByteView aad, core::ByteView in,
                      std::uint8_t* out, std::uint8_t* tag) {
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  // EVP takes int lengths, so larger inputs are refused before the casts could turn them negative.
  if (in.size() > INT_MAX || EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c, out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return core::openssl_error("aes-256-gcm");
  return {};
}

core::Error Gcm::Open(const std::uint8_t* nonce, core::ByteView aad, core::ByteView in,
                      std::uint8_t* out, const std::uint8_t* tag) {
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  if (in.size() > INT_MAX || EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c, out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) != 1)
    return core::openssl_error("aes-256-gcm");
  if (EVP_DecryptFinal_ex(c, out + len, &len) != 1) {
    // The updates have already written unauthenticated plaintext into out, so all in.size() bytes
    // are wiped.
    OPENSSL_cleanse(out, in.size());
    // The failure is reported as ErrAuthentication, so OpenSSL's error queue is left empty instead
    // of holding the entry.
    ERR_clear_error();
    return ErrAuthentication();
  }
  return {};
}

}  // namespace velmor::secure
