/*
 * Hashes a password with a fresh 16-byte random salt through PBKDF2-HMAC-SHA256 at 100000
 * iterations into 32 bytes. A password is checked by deriving again with the stored salt and
 * comparing the results in constant time.
 */
#include "coordinator/password_hash.h"

#include <openssl/evp.h>

#include "core/crypto.h"

namespace velmor::coordinator {
namespace {

constexpr int kIterations = 100000;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;

core::Result<core::Bytes> derive(std::string_view password, core::ByteView salt) {
  core::Bytes out(kHashSize);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    return core::openssl_error("derive password hash");
  return out;
}

}  // namespace

core::Result<PasswordHash> HashPassword(std::string_view password) {
  auto salt = core::random_bytes(kSaltSize);
  if (!salt) return salt.error();
  auto hash = derive(password, *salt);
  if (!hash) return hash.error();
  return PasswordHash{std::move(*salt), std::move(*hash)};
}

bool CheckPassword(std::string_view password, const PasswordHash& stored) {
  auto hash = derive(password, stored.salt);
  // A failed derivation counts as a mismatch, so an error never lets a password through.
  return hash && core::constant_time_equal(*hash, stored.hash);
}

}  // namespace velmor::coordinator
