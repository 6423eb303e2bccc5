// The outbound path of one packet from the virtual adapter:
//
//   1. check the IPv4 header and the size (at most 1400 bytes), else drop
//   2. the source must be this computer's virtual address, else drop
//   3. under the lock: one route per peer with that destination (every peer for a broadcast)
//   4. per route, outside the lock: copy into the buffer behind room for the frame header and
//      the sealed prefix, seal in place as kind 0, then
//   5. write it to the peer's endpoint while its direct path is alive; a failed write marks the
//      path stale and falls through to
//   6. a relay frame 29 on the server wire, the header written in front so the frame goes out
//      in one write without another copy.
//
// Dropped packets are never an error: only sealing and relay write failures end the caller.
#include <cstring>

#include "desktop/transport.h"
#include "protocol/frame.h"
#include "protocol/ipv4.h"

namespace velmor::desktop {
namespace {

constexpr std::size_t kFrameOffset = protocol::kFrameHeaderSize;
constexpr std::size_t kSendBufferBytes =
    kFrameOffset + secure::kOverheadSize + kMaxTunnelPacketBytes;

std::string dottedText(const std::array<std::uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace

// The device reader task.
core::Error transport::send(core::ByteView packet) {
  auto addrs = protocol::IPv4(packet);
  if (!addrs || packet.size() > kMaxTunnelPacketBytes) return {};
  if (!selfIP_ || addrs->source != *selfIP_) return {};

  std::vector<peerRoute> routes;
  {
    const bool everyone = isBroadcast(addrs->destination);
    const std::string dest = everyone ? std::string() : dottedText(addrs->destination);
    std::lock_guard lock(mu_);
    for (const auto& [id, peer] : peers_)
      if (everyone || peer->info.IP == dest)
        routes.push_back(peerRoute{peer, peer->endpoint, peer->lastDirect});
  }

  std::uint8_t buffer[kSendBufferBytes];
  const std::span<std::uint8_t> sealedArea(buffer + kFrameOffset, kSendBufferBytes - kFrameOffset);
  for (const auto& route : routes) {
    std::memcpy(sealedArea.data() + secure::kPayloadOffset, packet.data(), packet.size());
    auto sealed = route.peer->channel->SealInPlace(kKindTunnel, sealedArea, packet.size());
    if (!sealed) return sealed.error();
    const TimePoint now = now_();
    if (udp_ && route.endpoint && !stale(route.directAt, now)) {
      if (udp_->WriteTo(sealedArea.first(*sealed), *route.endpoint)) continue;
      std::lock_guard lock(mu_);
      if (route.peer->endpoint == route.endpoint && route.peer->lastDirect == route.directAt)
        route.peer->lastDirect = TimePoint{};
    }
    if (auto err = relaySealed(std::span<std::uint8_t>(buffer, kSendBufferBytes), *sealed))
      return err;
  }
  return {};
}

core::Error transport::relaySealed(std::span<std::uint8_t> buffer, std::size_t sealedSize) {
  buffer[0] = protocol::kFrameRelay;
  core::put_be16(&buffer[1], static_cast<std::uint16_t>(sealedSize));
  return wire_->SendEncoded(buffer.first(kFrameOffset + sealedSize));
}

// Any task: maintenance, announcements, answers.
core::Error transport::sendRelay(peerLink& peer, std::uint8_t kind, core::ByteView payload) {
  if (payload.size() > secure::kMaxPayloadSize) return core::Error::New("payload too large");
  std::uint8_t buffer[kFrameOffset + secure::kOverheadSize + secure::kMaxPayloadSize];
  const std::span<std::uint8_t> sealedArea(buffer + kFrameOffset, sizeof buffer - kFrameOffset);
  if (!payload.empty())
    std::memcpy(sealedArea.data() + secure::kPayloadOffset, payload.data(), payload.size());
  auto sealed = peer.channel->SealInPlace(kind, sealedArea, payload.size());
  if (!sealed) return sealed.error();
  return relaySealed(std::span<std::uint8_t>(buffer, sizeof buffer), *sealed);
}

core::Error transport::sendDirect(peerLink& peer, std::uint8_t kind, core::ByteView payload,
                                  const link::UdpAddr& addr) {
  if (!udp_) return core::Error::New("no socket for direct paths");
  auto sealed = peer.channel->Seal(kind, payload);
  if (!sealed) return sealed.error();
  auto written = udp_->WriteTo(*sealed, addr);
  if (!written) return written.error();
  return {};
}

}  // namespace velmor::desktop
