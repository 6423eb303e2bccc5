/*
 * Turns a served update document into a checked manifest: a size cap, the envelope's JSON, base64
 * payload and signature, an Ed25519 check over the exact payload bytes, and only then the
 * payload's JSON and the metadata rules. The version comparison comes last, so a valid release
 * that is not newer still comes back with its manifest filled.
 */
#include "updater/manifest.h"

#include "core/crypto.h"
#include "updater/errors.h"
#include "updater/update_url.h"
#include "updater/version.h"

namespace velmor::updater {
namespace {

bool installerAddressValid(std::string_view address, std::string_view updateHost) {
  auto url = parseURL(address);
  // The host must equal updateHost exactly over https, and a user part is refused even when the
  // host matches.
  if (!url || !onHost(*url, updateHost) || url->userInfo) return false;
  return url->path.starts_with(kUpdatePathPrefix) && url->path.find("..") == std::string::npos;
}

bool digestValid(std::string_view hex) {
  auto digest = core::hex_decode(hex);
  return digest && digest->size() == core::kSha256Size;
}

}  // namespace

core::Error checkMetadata(const Manifest& manifest, std::string_view updateHost) {
  if (!installerAddressValid(manifest.URL, updateHost) || !digestValid(manifest.SHA256) ||
      manifest.Size < kMinInstallerBytes || manifest.Size > kMaxInstallerBytes)
    return ErrInvalidMetadata();
  return {};
}

Verified Verify(core::ByteView document, core::ByteView key, std::string_view ownVersion,
                std::string_view updateHost) {
  if (document.size() > kMaxManifestBytes) return {{}, ErrInvalidManifest()};
  Envelope envelope;
  if (core::json::Decode(core::as_text(document), envelope)) return {{}, ErrInvalidManifest()};
  auto payload = core::base64_decode(envelope.Payload);
  if (!payload) return {{}, payload.error()};
  auto signature = core::base64_decode(envelope.Signature);
  if (!signature || key.size() != core::kEd25519PublicKeySize) return {{}, ErrInvalidSignature()};
  // The signature is checked over the decoded payload bytes before they are parsed, so no field of
  // an unsigned payload is ever read.
  if (!core::ed25519_verify(key, *payload, *signature)) return {{}, ErrInvalidSignature()};

  Manifest manifest;
  if (core::json::Decode(core::as_text(*payload), manifest)) return {{}, ErrInvalidManifest()};
  if (auto err = checkMetadata(manifest, updateHost)) return {{}, err};
  if (!newer(manifest.Version, ownVersion)) return {std::move(manifest), ErrNoNewerRelease()};
  return {std::move(manifest), {}};
}

std::string manifestLocation(std::string_view updateHost) {
  return "https://" + std::string(updateHost) + std::string(kManifestPath);
}

}  // namespace velmor::updater
