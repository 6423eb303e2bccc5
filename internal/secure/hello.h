// Hello: a computer's signed announcement of the key-agreement key it uses for one server
// session. Immutable once made; safe to read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/bytes.h"
#include "core/json.h"

namespace velmor::secure {

// Signed together with the Ephemeral key: the 22 characters and their terminating zero byte.
inline constexpr std::string_view kSessionLabel{"Velmor peer session v1\0", 23};
inline constexpr std::size_t kEphemeralSize = 32;

struct Hello {
  core::Bytes Public;     // Ed25519 public key of the machine identity, 32 bytes
  core::Bytes Ephemeral;  // X25519 public key of this server session, 32 bytes
  core::Bytes Signature;  // Ed25519 over kSessionLabel || Ephemeral, 64 bytes

  // The device ID: lower-case hex SHA-256 of Public (computed from Public alone).
  std::string ID() const;
  // True only for 32-byte Public and Ephemeral, an ID equal to device_id byte for byte, and a
  // valid signature by Public over kSessionLabel || Ephemeral.
  bool Verify(std::string_view device_id) const;

  bool operator==(const Hello&) const = default;
};

constexpr auto json_fields(std::type_identity<Hello>) {
  using core::json::field;
  return std::tuple{field("Public", &Hello::Public), field("Ephemeral", &Hello::Ephemeral),
                    field("Signature", &Hello::Signature)};
}

// The message a Hello's signature covers.
core::Bytes SignedMessage(core::ByteView ephemeral);

}  // namespace velmor::secure
