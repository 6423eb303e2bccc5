#include "protocol/discovery.h"

#include <algorithm>

namespace velmor::protocol {

std::optional<DiscoveryDatagram> EncodeDiscovery(core::ByteView token) {
  if (token.size() != kDiscoveryTokenSize) return std::nullopt;
  DiscoveryDatagram datagram{};
  const auto after_magic =
      std::copy(kDiscoveryMagic.begin(), kDiscoveryMagic.end(), datagram.begin());
  std::copy(token.begin(), token.end(), after_magic);
  return datagram;
}

std::optional<core::ByteView> DiscoveryToken(core::ByteView datagram) {
  if (datagram.size() != kDiscoveryDatagramSize ||
      core::as_text(datagram.first(kDiscoveryMagic.size())) != kDiscoveryMagic)
    return std::nullopt;
  return datagram.subspan(kDiscoveryMagic.size());
}

}  // namespace velmor::protocol
