/*
 * Builds and checks the 12-byte GRE header of this system: two zero bytes for flags and version,
 * the protocol type, the mode's 4-byte magic, then the source and destination ports in network
 * byte order. greEncode and greCheck use the same offsets, so a change to one must be made to the
 * other.
 */
#include "link/gre_datagram.h"

#include <cstring>

namespace velmor::link {
namespace {

const std::uint8_t* magic(GreMode mode) {
  static const std::uint8_t kLink[4] = {'V', 'M', 'R', 'G'};
  static const std::uint8_t kData[4] = {'V', 'M', 'R', 'D'};
  return mode == GreMode::data ? kData : kLink;
}

}  // namespace

std::size_t greMaxPayload(GreMode mode) {
  return mode == GreMode::data ? kGreDataMaxPayload : kGreLinkMaxPayload;
}

core::Bytes greEncode(GreMode mode, std::uint16_t src_port, std::uint16_t dst_port,
                      core::ByteView payload) {
  core::Bytes out(kGreHeaderSize + payload.size());
  out[0] = 0;  // no checksum, key or sequence number; version 0
  out[1] = 0;
  core::put_be16(&out[2], kGreProtocolType);
  std::memcpy(&out[4], magic(mode), 4);
  core::put_be16(&out[8], src_port);
  core::put_be16(&out[10], dst_port);
  if (!payload.empty()) std::memcpy(&out[kGreHeaderSize], payload.data(), payload.size());
  return out;
}

// In link mode a datagram of 13 to 1412 bytes passes the size check; an empty payload is refused.
std::optional<GreDatagram> greCheck(GreMode mode, std::uint16_t own_port, core::ByteView d) {
  if (d.size() < kGreHeaderSize + 1 || d.size() > kGreHeaderSize + greMaxPayload(mode))
    return std::nullopt;
  if (d[0] != 0 || d[1] != 0) return std::nullopt;
  if (core::get_be16(&d[2]) != kGreProtocolType) return std::nullopt;
  if (std::memcmp(&d[4], magic(mode), 4) != 0) return std::nullopt;
  // The destination port must be this socket's own port, and a zero source port is refused because
  // a reply could not address it.
  if (core::get_be16(&d[10]) != own_port) return std::nullopt;
  std::uint16_t src = core::get_be16(&d[8]);
  if (src == 0) return std::nullopt;
  return GreDatagram{src, d.subspan(kGreHeaderSize)};
}

}  // namespace velmor::link
