// The cache file's record: the directory as signed, the trust root it verifies against, and the
// namespace (deployment) it belongs to.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "core/bytes.h"
#include "core/json.h"
#include "serverlist/envelope.h"

namespace velmor::serverlist {

struct CachedDirectory {
  std::string Namespace;
  core::Bytes Trust;  // 32-byte Ed25519 public key of the directory issuer
  serverlist::Envelope Envelope;
};

constexpr auto json_fields(std::type_identity<CachedDirectory>) {
  using core::json::field;
  return std::tuple{field("Namespace", &CachedDirectory::Namespace),
                    field("Trust", &CachedDirectory::Trust),
                    field("Envelope", &CachedDirectory::Envelope)};
}

}  // namespace velmor::serverlist
