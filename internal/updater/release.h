// Publishing a release: the operator's release key, and the signed latest.json that names an
// installer built by packaging/. The same rules the agents apply are checked here first, so a
// release that would be refused is never published.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "updater/manifest.h"

namespace velmor::updater {

// A new release key file: base64 of a fresh 32-byte Ed25519 seed, mode 0600, never written over
// an existing file. Returns the public key as deployments carry it ("UpdateKey").
core::Result<std::string> makeReleaseKey(const std::string& path);

// The 64-byte private key of a key file.
core::Result<core::Bytes> readReleaseKey(const std::string& path);

// base64 of the public half of a 64-byte private key.
std::string publicKeyText(core::ByteView privateKey);

struct Release {
  Manifest manifest;
  std::string document;    // the signed latest.json
  std::string updateHost;  // the host the address names
};

// Signs the manifest of an installer for a version at an address (https on the update host,
// under /ver/velmor/), after checking it as an agent would.
core::Result<Release> makeRelease(core::ByteView installer, const std::string& version,
                                  const std::string& url, core::ByteView privateKey);

}  // namespace velmor::updater
