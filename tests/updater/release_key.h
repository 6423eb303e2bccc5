// A release key for tests and the signed documents made with it.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/json.h"
#include "updater/manifest.h"

namespace velmor::updater::testing {

inline constexpr std::string_view kHost = "updates.velmor.test";

class ReleaseKey {
 public:
  explicit ReleaseKey(std::uint8_t seedByte = 0x42)
      : key_(*core::ed25519_key_from_seed(core::Bytes(core::kEd25519SeedSize, seedByte))) {}

  core::ByteView publicKey() const { return core::ByteView(key_).subspan(core::kEd25519SeedSize); }
  std::string publicKeyText() const { return core::base64_encode(publicKey()); }
  const core::Bytes& privateKey() const { return key_; }

  // The served document for a payload, signed over its exact bytes.
  std::string envelope(const std::string& payload) const {
    auto signature = core::ed25519_sign(key_, core::as_bytes(payload));
    return core::json::Encode(
        Envelope{core::base64_encode(core::as_bytes(payload)), core::base64_encode(*signature)});
  }
  std::string envelope(const Manifest& manifest) const {
    return envelope(core::json::Encode(manifest));
  }

 private:
  core::Bytes key_;
};

// A manifest that passes every rule for an installer of these bytes.
inline Manifest manifestFor(const std::string& version, const std::string& installer,
                            const std::string& path = "/ver/velmor/Velmor-Setup.run") {
  return Manifest{version, "https://" + std::string(kHost) + path,
                  core::hex_encode(core::sha256(core::as_bytes(installer))),
                  static_cast<std::int64_t>(installer.size())};
}

}  // namespace velmor::updater::testing
