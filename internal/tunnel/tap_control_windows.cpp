#include "tunnel/tap_control_windows.h"

#include <algorithm>

namespace velmor::tunnel {

namespace {

std::uint32_t littleEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

MediaStatusBuffer mediaStatusBuffer(bool connected) {
  return {static_cast<std::uint8_t>(connected ? 1 : 0), 0, 0, 0};
}

ConfigTunBuffer configTunBuffer(const protocol::IPv4Address& local,
                                const protocol::IPv4Address& network,
                                const protocol::IPv4Address& mask) {
  ConfigTunBuffer b{};
  std::copy(local.begin(), local.end(), b.begin());
  std::copy(network.begin(), network.end(), b.begin() + 4);
  std::copy(mask.begin(), mask.end(), b.begin() + 8);
  return b;
}

TapVersion parseTapVersion(const std::array<std::uint8_t, 12>& answer) {
  return {littleEndian32(answer.data()), littleEndian32(answer.data() + 4),
          littleEndian32(answer.data() + 8)};
}

}  // namespace velmor::tunnel
