/*
 * Keeps the machine's Ed25519 key in a file sealed with protect. Load reads, opens and checks the
 * key, and creates a new one when the file is absent; Rotate always writes a new key in place. The
 * Machine variants first create and lock the data directory, then work on identity.dat inside it.
 * Creation uses a no-replace atomic write, so when two processes race, the loser reads back the
 * winner's file.
 */
#include "identity/identity.h"

#include <cerrno>

#include "core/crypto.h"
#include "core/file.h"
#include "identity/protect.h"
#include "platform/environment.h"
#include "platform/lock_data.h"

namespace velmor::identity {

namespace {

using core::Bytes;
using core::Error;
using core::Result;

constexpr mode_t kIdentityMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
// A sealed 64-byte key is far smaller; anything near this is not an identity file.
constexpr std::size_t kMaxIdentityFileSize = 64 * 1024;
constexpr const char* kIdentityFileName = "identity.dat";

// The new key in clear, returned to the caller, and its sealed form, written to the file.
struct SealedKey {
  Bytes key;
  Bytes sealed;
};

Result<SealedKey> new_sealed_key() {
  auto key = core::ed25519_generate_key();
  if (!key) return key.error();
  auto sealed = protect(*key, Direction::protect);
  if (!sealed) return sealed.error();
  return SealedKey{std::move(*key), std::move(*sealed)};
}

// Checks the opened bytes: the right length, and a public half derived from the seed. The
// comparison covers every byte whatever the differences.
Result<Bytes> check_key(Bytes clear) {
  // A wrong length is reported as a damaged identity. A key of the right length whose public half
  // differs from the one derived from its seed bytes is reported as a damaged device key.
  if (clear.size() != core::kEd25519PrivateKeySize) return ErrIdentityDamaged();
  auto derived = core::ed25519_key_from_seed(core::ByteView(clear).first(core::kEd25519SeedSize));
  if (!derived) return derived.error();
  if (!core::constant_time_equal(*derived, clear)) return ErrDeviceKeyDamaged();
  return clear;
}

Result<Bytes> create(const std::string& path) {
  auto fresh = new_sealed_key();
  if (!fresh) return fresh.error();
  // The write is atomic and refuses to replace an existing file, which is how a concurrent creator
  // is detected.
  auto err = core::WriteFileAtomic(path, fresh->sealed, kIdentityMode, "identity-new-",
                                   core::Replace::no_replace);
  // Another process created the identity in the meantime: its key wins.
  if (err.has_code(EEXIST)) return Load(path);
  if (err) return err;
  return std::move(fresh->key);
}

Error prepare_directory() {
  std::string dir = platform::DataDirectory();
  if (auto err = core::MakeDirectories(dir, kDirectoryMode)) return err;
  return platform::LockData(dir);
}

}  // namespace

const Error& ErrIdentityDamaged() {
  static const Error e = Error::New("Повреждён идентификатор компьютера");
  return e;
}

const Error& ErrDeviceKeyDamaged() {
  static const Error e = Error::New("Повреждён ключ устройства");
  return e;
}

std::string MachineIdentityPath() { return platform::DataDirectory() + "/" + kIdentityFileName; }

Result<Bytes> Load(const std::string& path) {
  auto data = core::ReadFile(path, kMaxIdentityFileSize);
  if (!data) {
    // Only a missing file starts creation. Any other read error is returned, so a file that exists
    // but cannot be read is never overwritten.
    if (data.error().has_code(ENOENT)) return create(path);
    return data.error();
  }
  auto clear = protect(*data, Direction::unprotect);
  if (!clear) return Error::Wrap("Не удалось открыть идентификатор компьютера", clear.error());
  return check_key(std::move(*clear));
}

Result<Bytes> Rotate(const std::string& path) {
  auto fresh = new_sealed_key();
  if (!fresh) return fresh.error();
  // Without no_replace, the new sealed key atomically takes the old file's place.
  if (auto err = core::WriteFileAtomic(path, fresh->sealed, kIdentityMode, "identity-")) return err;
  return std::move(fresh->key);
}

Result<Bytes> LoadMachine() {
  if (auto err = prepare_directory()) return err;
  return Load(MachineIdentityPath());
}

Result<Bytes> RotateMachine() {
  if (auto err = prepare_directory()) return err;
  return Rotate(MachineIdentityPath());
}

}  // namespace velmor::identity
