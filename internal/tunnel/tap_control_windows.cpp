/*
 * Builds the input buffers for the TAP media-status and TUN-configuration requests, laying out
 * each value in the byte order the header describes.
 */
#include "tunnel/tap_control_windows.h"

#include <algorithm>

namespace velmor::tunnel {

MediaStatusBuffer mediaStatusBuffer(bool connected) {
  // The low byte comes first, giving the 32-bit little-endian value; true gives 01 00 00 00.
  return {static_cast<std::uint8_t>(connected ? 1 : 0), 0, 0, 0};
}

ConfigTunBuffer configTunBuffer(const protocol::IPv4Address& local,
                                const protocol::IPv4Address& network,
                                const protocol::IPv4Address& mask) {
  ConfigTunBuffer b{};
  // Bytes 0–3 hold the local address, 4–7 the network and 8–11 the mask. They are copied as
  // stored, which keeps network byte order.
  std::copy(local.begin(), local.end(), b.begin());
  std::copy(network.begin(), network.end(), b.begin() + 4);
  std::copy(mask.begin(), mask.end(), b.begin() + 8);
  return b;
}

}  // namespace velmor::tunnel
