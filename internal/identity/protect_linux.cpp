/*
 * Implements protect on Linux with OpenSSL's AES-256-GCM under a 32-byte machine secret. On every
 * call protect fetches the secret through machine_secret, which reads the file or creates it once,
 * and then either seals or opens. seal writes the magic, a random nonce, the ciphertext and the
 * tag into one buffer, and authenticates the magic as additional data. open checks the size and
 * magic, then decrypts and verifies the tag. Every failure to open a blob comes back as EBADMSG.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/crypto.h"
#include "core/file.h"
#include "core/unique_fd.h"
#include "identity/protect.h"
#include "platform/environment.h"

namespace velmor::identity {

namespace {

using core::Bytes;
using core::ByteView;
using core::Error;
using core::Result;

constexpr std::array<std::uint8_t, 4> kBlobMagic = {'V', 'P', 'D', '1'};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSecretSize = 32;
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

Error invalid_blob() { return Error::System("unprotect", EBADMSG); }

// Reads the secret without following a link; a secret of the wrong size is never replaced,
// because everything sealed under it would be lost.
Result<Bytes> read_secret(const std::string& path) {
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, and
  // that case gets its own message.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error::New("machine secret " + path + ": unexpected link");
    return Error::System("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::System("stat " + path, errno);
  // Only a regular file of exactly 32 bytes is accepted; anything else is an error and never a
  // reason to create a new secret.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSecretSize))
    return Error::New("machine secret " + path + ": damaged");
  Bytes secret(kSecretSize);
  std::size_t done = 0;
  while (done < secret.size()) {
    ssize_t n = ::read(fd.get(), secret.data() + done, secret.size() - done);
    // A read interrupted by a signal is retried, and a short read is continued. Reaching end of
    // file before 32 bytes counts as damage.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("read " + path, errno);
    if (n == 0) return Error::New("machine secret " + path + ": damaged");
    done += static_cast<std::size_t>(n);
  }
  return secret;
}

// The first caller on a machine creates the secret; racing creators settle on whichever move
// landed first.
Result<Bytes> machine_secret() {
  std::string path = MachineSecretPath();
  auto secret = read_secret(path);
  // Only a missing file (ENOENT) leads to creation; a secret that was read, or any other error,
  // goes straight back to the caller.
  if (secret || !secret.error().has_code(ENOENT)) return secret;
  if (auto err = core::MakeDirectories(platform::OrvantisDirectory(), kDirectoryMode)) return err;
  auto fresh = core::random_bytes(kSecretSize);
  if (!fresh) return fresh.error();
  auto err = core::WriteFileAtomic(path, *fresh, kSecretMode, "machine-secret-",
                                   core::Replace::no_replace);
  if (!err) return fresh;
  // Another creator's file landed first, so its secret is read and used, and both callers seal
  // under the same key.
  if (err.has_code(EEXIST)) return read_secret(path);
  return err;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Result<Bytes> seal(ByteView secret, ByteView plain) {
  // Example: a 64-byte key gives 4 + 12 + 64 + 16 = 96 bytes.
  Bytes out(kBlobMagic.size() + kNonceSize + plain.size() + kTagSize);
  std::memcpy(out.data(), kBlobMagic.data(), kBlobMagic.size());
  std::uint8_t* nonce = out.data() + kBlobMagic.size();
  if (auto err = core::fill_random({nonce, kNonceSize})) return err;
  std::uint8_t* body = nonce + kNonceSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The magic is passed with a null output buffer, which makes it additional authenticated data
  // covered by the tag. The ciphertext has the plaintext's length, so the tag lands right after
  // it.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, kBlobMagic.data(), kBlobMagic.size()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1)
    return core::openssl_error("protect");
  return out;
}

Result<Bytes> open(ByteView secret, ByteView blob) {
  // The shortest valid blob is 32 bytes (magic, nonce and tag with an empty body); shorter input
  // or a different magic fails before any decryption.
  if (blob.size() < kBlobMagic.size() + kNonceSize + kTagSize ||
      std::memcmp(blob.data(), kBlobMagic.data(), kBlobMagic.size()) != 0)
    return invalid_blob();
  const std::uint8_t* nonce = blob.data() + kBlobMagic.size();
  const std::uint8_t* body = nonce + kNonceSize;
  std::size_t body_size = blob.size() - kBlobMagic.size() - kNonceSize - kTagSize;
  Bytes tag(body + body_size, body + body_size + kTagSize);
  Bytes plain(body_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag is set before DecryptFinal_ex, which fails when the computed tag differs.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, secret.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, kBlobMagic.data(), kBlobMagic.size()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    core::openssl_error("unprotect");  // empties the error queue
    return invalid_blob();
  }
  return plain;
}

}  // namespace

std::string MachineSecretPath() { return platform::OrvantisDirectory() + "/machine.secret"; }

Result<Bytes> protect(ByteView data, Direction direction) {
  if (data.empty()) return ErrEmptyProtected();
  auto secret = machine_secret();
  if (!secret) return secret.error();
  if (direction == Direction::protect) return seal(*secret, data);
  return open(*secret, data);
}

}  // namespace velmor::identity
