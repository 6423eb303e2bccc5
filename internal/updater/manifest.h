// The signed update manifest: the document the update host serves, its signature check, and the
// rules an installer address, digest and size must meet before anything is downloaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"

namespace velmor::updater {

inline constexpr std::size_t kMaxManifestBytes = 16384;
inline constexpr std::int64_t kMinInstallerBytes = 1024;
inline constexpr std::int64_t kMaxInstallerBytes = 134217728;  // 128 MiB
inline constexpr std::string_view kUpdatePathPrefix = "/ver/velmor/";
inline constexpr std::string_view kManifestPath = "/ver/velmor/latest.json";

// The document as served.
struct Envelope {
  std::string Payload;    // standard base64 of the manifest's JSON bytes
  std::string Signature;  // standard base64 of the Ed25519 signature over those bytes
};

constexpr auto json_fields(std::type_identity<Envelope>) {
  namespace json = core::json;
  return std::tuple{json::field("Payload", &Envelope::Payload),
                    json::field("Signature", &Envelope::Signature)};
}

// The signed payload.
struct Manifest {
  std::string Version;  // "major.minor.patch"
  std::string URL;      // https address of the installer on the update host
  std::string SHA256;   // 64 hexadecimal digits, either case
  std::int64_t Size = 0;
};

constexpr auto json_fields(std::type_identity<Manifest>) {
  namespace json = core::json;
  return std::tuple{json::field("Version", &Manifest::Version), json::field("URL", &Manifest::URL),
                    json::field("SHA256", &Manifest::SHA256), json::field("Size", &Manifest::Size)};
}

// A verified manifest, or why not. With ErrNoNewerRelease() the manifest is valid and filled.
struct Verified {
  Manifest manifest;
  core::Error error;
};

// Checks a served document against the release key and this build: its size, its signature over
// the exact payload bytes, the installer's address (https on exactly updateHost, no user
// information, under /ver/velmor/, no ".."), digest and size, and that its version is newer than
// ownVersion.
Verified Verify(core::ByteView document, core::ByteView key, std::string_view ownVersion,
                std::string_view updateHost);

// The metadata rules alone (address, digest, size), for the release tool as well.
core::Error checkMetadata(const Manifest& manifest, std::string_view updateHost);

// https://<host>/ver/velmor/latest.json
std::string manifestLocation(std::string_view updateHost);

}  // namespace velmor::updater
