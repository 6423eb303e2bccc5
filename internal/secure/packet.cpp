#include "secure/packet.h"

namespace velmor::secure {

std::optional<PacketIDs> IDs(core::ByteView packet) {
  if (packet.size() < kMinSealedSize || packet.size() > kMaxSealedSize) return std::nullopt;
  return PacketIDs{core::hex_encode(packet.first(kDeviceIdSize)),
                   core::hex_encode(packet.subspan(kDeviceIdSize, kDeviceIdSize))};
}

}  // namespace velmor::secure
