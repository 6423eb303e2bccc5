// The signed form in which a server directory travels: the directory's JSON text exactly as the
// issuer signed it, and the issuer's Ed25519 signature over the signed message built from it.
// The server connection carries it next to the trust root; peers pass it on alone.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/bytes.h"
#include "core/json.h"

namespace velmor::serverlist {

struct Envelope {
  core::Bytes Payload;    // JSON text of a Directory, byte for byte as signed
  core::Bytes Signature;  // 64-byte Ed25519 signature over SignedMessage(Payload)

  bool operator==(const Envelope&) const = default;
};

constexpr auto json_fields(std::type_identity<Envelope>) {
  return std::tuple{core::json::field("Payload", &Envelope::Payload),
                    core::json::field("Signature", &Envelope::Signature)};
}

// The label that binds a signature to this use; it is followed by one zero byte.
inline constexpr std::string_view kSignatureLabel = "Velmor server directory v1";

// The exact bytes the issuer signs: the label, one zero byte, then the payload.
core::Bytes SignedMessage(core::ByteView payload);

}  // namespace velmor::serverlist
