// The sealed peer packet: who sent it to whom, its counter, then the AES-256-GCM ciphertext of
// one kind byte and the payload, then the tag.
//
//   [0, 32)   sender's device ID (raw SHA-256 digest)
//   [32, 64)  receiver's device ID
//   [64, 72)  counter, big-endian, never 0; the nonce is 4 zero bytes followed by these 8
//   [72]      kind (encrypted)
//   [73, ..)  payload (encrypted), at most 1400 bytes
//   last 16   GCM tag; the additional data is bytes [0, 72)
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace velmor::secure {

inline constexpr std::size_t kDeviceIdSize = 32;
inline constexpr std::size_t kRoutingSize = 2 * kDeviceIdSize;  // sender ID + receiver ID
inline constexpr std::size_t kCounterOffset = kRoutingSize;
inline constexpr std::size_t kPrefixSize = kCounterOffset + 8;  // also the additional data
inline constexpr std::size_t kKindOffset = kPrefixSize;
inline constexpr std::size_t kPayloadOffset = kKindOffset + 1;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
// Bytes a sealed packet adds around its payload: prefix, kind byte and tag.
inline constexpr std::size_t kOverheadSize = kPayloadOffset + kTagSize;
inline constexpr std::size_t kMaxPayloadSize = 1400;
inline constexpr std::size_t kMinSealedSize = kOverheadSize;  // empty payload: 89 bytes
// What Open and IDs accept; anything longer is refused before any cryptography.
inline constexpr std::size_t kMaxSealedSize = kOverheadSize + 1447;  // 1536 bytes

// A device ID as 64 lower-case hex digits, held in place: the receive path reads two for every
// packet and allocates nothing for them.
class HexID {
 public:
  explicit HexID(core::ByteView raw) {
    core::hex_encode_to(raw.first(kDeviceIdSize), text_.data());
  }
  std::string_view view() const { return {text_.data(), text_.size()}; }
  friend bool operator==(const HexID& id, std::string_view text) { return id.view() == text; }

 private:
  std::array<char, 2 * kDeviceIdSize> text_;
};

struct PacketIDs {
  HexID sender;
  HexID receiver;
};

// Reads the routing prefix without any key, so that the transport can pick the channel before
// opening. Nothing for a packet outside kMinSealedSize..kMaxSealedSize bytes.
std::optional<PacketIDs> IDs(core::ByteView packet);

}  // namespace velmor::secure
