// The GRE datagram of this system: a GRE header without checksum, key or sequence number, the
// protocol type 0x88B5, a mode magic and two UDP-style ports, then the payload. It lets QUIC (and
// the peer data of a session whose server link runs over GRE) travel in IPv4 protocol 47.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace velmor::link {

inline constexpr std::size_t kGreHeaderSize = 12;
inline constexpr std::uint16_t kGreProtocolType = 0x88B5;
inline constexpr std::size_t kGreLinkMaxPayload = 1400;  // mode "VMRG": the server link
inline constexpr std::size_t kGreDataMaxPayload = 1500;  // mode "VMRD": peer data

enum class GreMode { link, data };

std::size_t greMaxPayload(GreMode mode);

// Builds the datagram: header with the mode's magic and both ports, then the payload.
core::Bytes greEncode(GreMode mode, std::uint16_t src_port, std::uint16_t dst_port,
                      core::ByteView payload);

struct GreDatagram {
  std::uint16_t src_port = 0;
  core::ByteView payload;  // points into the checked datagram
};

// Checks a received datagram (the IPv4 header already removed) against the socket's own mode and
// port; nullopt for anything this socket must ignore.
std::optional<GreDatagram> greCheck(GreMode mode, std::uint16_t own_port, core::ByteView datagram);

}  // namespace velmor::link
