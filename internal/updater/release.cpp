/*
 * Builds what the operator publishes. makeReleaseKey writes a fresh seed file and returns its
 * public key, and readReleaseKey derives the 64-byte private key from that file again. makeRelease
 * hashes an installer and checks the manifest with the same checkMetadata the agents use. It then
 * signs the exact JSON bytes it wraps in the envelope.
 */
#include "updater/release.h"

#include "core/crypto.h"
#include "core/file.h"
#include "core/json.h"
#include "updater/update_url.h"
#include "updater/version.h"

namespace velmor::updater {
namespace {

constexpr mode_t kKeyFileMode = 0600;
constexpr std::size_t kMaxKeyFileBytes = 1024;

std::string_view trimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string publicKeyText(core::ByteView privateKey) {
  // The 64-byte private key is the 32-byte seed followed by the public key, so skipping the seed
  // leaves the public half.
  return core::base64_encode(privateKey.subspan(core::kEd25519SeedSize));
}

core::Result<std::string> makeReleaseKey(const std::string& path) {
  auto seed = core::random_bytes(core::kEd25519SeedSize);
  if (!seed) return seed.error();
  auto key = core::ed25519_key_from_seed(*seed);
  if (!key) return key.error();
  // Only the seed is stored; readReleaseKey derives the full key from it again.
  const std::string text = core::base64_encode(*seed) + "\n";
  // no_replace refuses to overwrite an existing key file, so an old release key cannot be lost by
  // making a new one.
  if (auto err = core::WriteFileAtomic(path, core::as_bytes(text), kKeyFileMode, ".release-key-",
                                       core::Replace::no_replace))
    return err;
  return publicKeyText(*key);
}

core::Result<core::Bytes> readReleaseKey(const std::string& path) {
  auto data = core::ReadFile(path, kMaxKeyFileBytes);
  if (!data) return data.error();
  auto seed = core::base64_decode(trimSpace(core::as_text(*data)));
  if (!seed || seed->size() != core::kEd25519SeedSize)
    return core::Error::New("release key " + path + ": not a release key file");
  return core::ed25519_key_from_seed(*seed);
}

core::Result<Release> makeRelease(core::ByteView installer, const std::string& version,
                                  const std::string& url, core::ByteView privateKey) {
  // Comparing with 0.0.0 accepts every well-formed version above it, and the equality lets 0.0.0
  // itself through; anything malformed fails both.
  if (!newer(version, "0.0.0") && version != "0.0.0")
    return core::Error::New("version " + version + ": not three decimal numbers");
  auto address = parseURL(url);
  if (!address) return core::Error::Wrap("address " + url, address.error());
  if (!plainHost(address->host))
    return core::Error::New("address " + url + ": the update host takes no port or user");
  Release out;
  out.updateHost = address->host;
  out.manifest = Manifest{version, url, core::hex_encode(core::sha256(installer)),
                          static_cast<std::int64_t>(installer.size())};
  if (auto err = checkMetadata(out.manifest, out.updateHost))
    return core::Error::Wrap(
        "agents would refuse this release (https on a host without port, "
        "path under /ver/velmor/ without \"..\", installer of 1024 bytes "
        "to 128 MiB)",
        err);
  // These exact bytes are signed and carried in base64, so the agent checks the signature over
  // them unchanged.
  const std::string payload = core::json::Encode(out.manifest);
  auto signature = core::ed25519_sign(privateKey, core::as_bytes(payload));
  if (!signature) return signature.error();
  out.document = core::json::Encode(
      Envelope{core::base64_encode(core::as_bytes(payload)), core::base64_encode(*signature)});
  return out;
}

}  // namespace velmor::updater
