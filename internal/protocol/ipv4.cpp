#include "protocol/ipv4.h"

#include <algorithm>

namespace velmor::protocol {
namespace {

constexpr std::size_t kSourceOffset = 12;
constexpr std::size_t kDestinationOffset = 16;

}  // namespace

const core::Error& ErrInvalidIPv4() {
  static const core::Error e = core::Error::New("invalid IPv4");
  return e;
}

const core::Error& ErrInvalidIPv4Length() {
  static const core::Error e = core::Error::New("invalid IPv4 length");
  return e;
}

core::Result<IPv4Addresses> IPv4(core::ByteView packet) {
  if (packet.size() < kIPv4MinHeaderSize || (packet[0] >> 4) != 4) return ErrInvalidIPv4();
  const std::size_t header_size = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (header_size < kIPv4MinHeaderSize || packet.size() < header_size ||
      packet.size() != core::get_be16(&packet[2]))
    return ErrInvalidIPv4Length();
  IPv4Addresses a;
  std::copy_n(&packet[kSourceOffset], 4, a.source.begin());
  std::copy_n(&packet[kDestinationOffset], 4, a.destination.begin());
  return a;
}

}  // namespace velmor::protocol
