// The discovery datagram: sent by a peer transport to the server's UDP port so that the server
// sees the computer's public address, which it then reports to the other members. 36 bytes: the
// ASCII magic "VMR1", then the 32-byte token the server gave the device at login.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace velmor::protocol {

inline constexpr std::string_view kDiscoveryMagic = "VMR1";
inline constexpr std::size_t kDiscoveryTokenSize = 32;
inline constexpr std::size_t kDiscoveryDatagramSize = kDiscoveryMagic.size() + kDiscoveryTokenSize;

using DiscoveryDatagram = std::array<std::uint8_t, kDiscoveryDatagramSize>;

// The datagram carrying token; none when the token is not exactly kDiscoveryTokenSize bytes,
// which is never sent.
std::optional<DiscoveryDatagram> EncodeDiscovery(core::ByteView token);

// The token a datagram carries (a view into it); none when it is not a discovery datagram.
std::optional<core::ByteView> DiscoveryToken(core::ByteView datagram);

}  // namespace velmor::protocol
