/*
 * Names one deployment's directory cache. An explicit namespace is used as is; otherwise the
 * fingerprint and key are hashed.
 */
#include <string>

#include "core/bytes.h"
#include "core/crypto.h"
#include "desktop/options.h"

namespace velmor::desktop {

std::string directoryNamespace(const Options& options) {
  if (!options.catalogNamespace.empty()) return options.catalogNamespace;
  std::string material = options.Fingerprint;
  // The separator keeps splits apart: fingerprint "ab" with key "c" hashes differently from "a"
  // with "bc".
  material.push_back('\0');
  material += options.Key;
  return core::hex_encode(core::sha256(core::as_bytes(material)));
}

}  // namespace velmor::desktop
