/*
 * Reads the sender and receiver IDs from a sealed packet's first 64 bytes, without any key.
 */
#include "secure/packet.h"

namespace velmor::secure {

std::optional<PacketIDs> IDs(core::ByteView packet) {
  if (packet.size() < kMinSealedSize || packet.size() > kMaxSealedSize) return std::nullopt;
  return PacketIDs{HexID(packet.first(kDeviceIdSize)),
                   HexID(packet.subspan(kDeviceIdSize, kDeviceIdSize))};
}

}  // namespace velmor::secure
