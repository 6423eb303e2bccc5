// The small IPv4 header check of the peer transport: a packet from the adapter or from a peer is
// only routed when its header is whole and its length is the one the header states.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace velmor::protocol {

const core::Error& ErrInvalidIPv4();        // "invalid IPv4"
const core::Error& ErrInvalidIPv4Length();  // "invalid IPv4 length"

using IPv4Address = std::array<std::uint8_t, 4>;

// The header without options; every IPv4 packet is at least this long.
inline constexpr std::size_t kIPv4MinHeaderSize = 20;

struct IPv4Addresses {
  IPv4Address source{};
  IPv4Address destination{};
};

// The source and destination of an IPv4 packet whose length matches its total-length field.
core::Result<IPv4Addresses> IPv4(core::ByteView packet);

}  // namespace velmor::protocol
