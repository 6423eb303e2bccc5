// The outbound path of packets from the virtual adapter:
//
//   1. check the IPv4 header and the size (at most 1400 bytes), else drop
//   2. the source must be this computer's virtual address, else drop
//   3. under the lock: one route per peer with that destination (every peer for a broadcast)
//   4. per route, outside the lock: seal as kind 0 where the packet lies (a batch slot has room
//      in front for the sealed prefix and the frame header), then
//   5. write it to the peer's endpoint while its direct path is alive — a batch gathers the
//      packets for one endpoint and sends them in one system call — and a failed write marks
//      the path stale and falls through to
//   6. a relay frame 29 on the server wire, its header written in front of the sealed packet so
//      the frame goes out in one write without another copy.
//
// Dropped packets are never an error: only sealing and relay write failures end the caller.
#include <cstring>

#include "peer/transport.h"
#include "protocol/frame.h"
#include "protocol/ipv4.h"

namespace velmor::peer {
namespace {

constexpr std::size_t kFrameOffset = protocol::kFrameHeaderSize;
constexpr std::size_t kSendBufferBytes =
    kFrameOffset + secure::kOverheadSize + kMaxTunnelPacketBytes;
// Where sealing starts in a batch slot, so that the packet stays where it is.
constexpr std::size_t kSlotSealOffset = tunnel::PacketBatch::kHeadroom - secure::kPayloadOffset;
static_assert(kSlotSealOffset >= kFrameOffset, "a batch slot leaves room for the frame header");

}  // namespace

// A task of run: packets from the adapter to the peers, a batch at a time.
void Transport::deviceReader(const core::Context& ctx) {
  for (;;) {
    if (device_->WaitReadable(ctx)) return;
    std::lock_guard lock(outboundMu_);
    if (sendReady()) return;
  }
}

namespace {

// Packets too short for an IPv4 header, or of another IP version, are not for the virtual
// network.
bool forTheNetwork(std::span<const std::uint8_t> packet) {
  return packet.size() >= protocol::kIPv4MinHeaderSize && (packet[0] & 0xF0) == 0x40;
}

}  // namespace

core::Error Transport::sendReady() {
  if (auto err = device_->ReadReady(outbound_)) return err;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < outbound_.size(); ++i)
    if (forTheNetwork(outbound_.packet(i))) bytes += outbound_.packet(i).size();
  if (bytes == 0) return {};
  if (auto err = send(outbound_)) return err;
  if (sent_) sent_(bytes);
  return {};
}

// Steps 1 to 3 for one packet: its routes, none when it is dropped.
void Transport::routesFor(core::ByteView packet, std::vector<PeerRoute>& routes) {
  routes.clear();
  auto addrs = protocol::IPv4(packet);
  if (!addrs || packet.size() > kMaxTunnelPacketBytes) return;
  if (!selfIP_ || addrs->source != *selfIP_) return;
  const bool everyone = isBroadcast(addrs->destination);
  std::lock_guard lock(mu_);
  for (const auto& [id, peer] : peers_)
    if (everyone || peer->ip == addrs->destination)
      routes.push_back(PeerRoute{peer, peer->endpoint, peer->lastDirect});
}

// The device reader task, or a delivery. A packet for one peer is sealed in its slot; a broadcast,
// which needs a sealed copy per peer, goes out on its own between what comes before and after it.
core::Error Transport::send(tunnel::PacketBatch& batch) {
  std::vector<PeerRoute> routes;
  DirectBatch direct;
  protocol::RelayFrames relay;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto packet = batch.packet(i);
    routesFor(packet, routes);
    if (routes.empty()) continue;
    if (routes.size() > 1) {
      if (auto err = flushDirect(direct)) return err;
      if (auto err = flushRelay(relay)) return err;
      if (auto err = sendCopies(packet, routes)) return err;
      continue;
    }
    const PeerRoute& route = routes.front();
    const auto slot = batch.slot(i);
    const auto sealedArea = slot.subspan(kSlotSealOffset);
    auto sealed = route.peer->channel->SealInPlace(kKindTunnel, sealedArea, packet.size());
    if (!sealed) return sealed.error();
    if (route.endpoint && !stale(route.directAt, now_()) && udp_) {
      if (!direct.datagrams.empty() && !(direct.to == *route.endpoint)) {
        if (auto err = flushDirect(direct)) return err;
      }
      direct.to = *route.endpoint;
      direct.route = route;
      direct.datagrams.push_back(sealedArea.first(*sealed));
      direct.frames.push_back(slot.subspan(kSlotSealOffset - kFrameOffset));
      continue;
    }
    if (auto err = addRelay(relay, sealedArea.first(*sealed))) return err;
  }
  if (auto err = flushDirect(direct)) return err;
  return flushRelay(relay);
}

core::Error Transport::sendCopies(core::ByteView packet, const std::vector<PeerRoute>& routes) {
  std::uint8_t buffer[kSendBufferBytes];
  const std::span<std::uint8_t> sealedArea(buffer + kFrameOffset, kSendBufferBytes - kFrameOffset);
  for (const auto& route : routes) {
    std::memcpy(sealedArea.data() + secure::kPayloadOffset, packet.data(), packet.size());
    auto sealed = route.peer->channel->SealInPlace(kKindTunnel, sealedArea, packet.size());
    if (!sealed) return sealed.error();
    if (route.endpoint && !stale(route.directAt, now_()) && udp_) {
      if (udp_->WriteTo(sealedArea.first(*sealed), *route.endpoint)) continue;
      directFailed(route);
    }
    if (auto err = relaySealed(std::span<std::uint8_t>(buffer, kSendBufferBytes), *sealed))
      return err;
  }
  return {};
}

// Relay frames of one batch go out in writes of up to 16 KiB: one record of the server
// connection carries a dozen of them instead of one.
core::Error Transport::addRelay(protocol::RelayFrames& relay, core::ByteView sealed) {
  if (relay.FullFor(sealed.size())) {
    if (auto err = flushRelay(relay)) return err;
  }
  relay.Add(sealed);
  return {};
}

core::Error Transport::flushRelay(protocol::RelayFrames& relay) {
  if (relay.Empty()) return {};
  core::Error err = wire_->SendEncoded(relay.Encoded());
  relay.Clear();
  return err;
}

// Sends the gathered datagrams for one endpoint; when the socket refuses them, the path is
// stale and they go by relay instead.
core::Error Transport::flushDirect(DirectBatch& direct) {
  if (direct.datagrams.empty()) return {};
  core::Error err = udp_->WriteBatchTo(direct.datagrams, direct.to);
  if (err) {
    directFailed(direct.route);
    for (std::size_t i = 0; i < direct.frames.size(); ++i)
      if (auto relayErr = relaySealed(direct.frames[i], direct.datagrams[i].size()))
        return relayErr;
  }
  direct.datagrams.clear();
  direct.frames.clear();
  return {};
}

// A direct write failed: the path is stale unless it changed meanwhile.
void Transport::directFailed(const PeerRoute& route) {
  std::lock_guard lock(mu_);
  if (route.peer->endpoint == route.endpoint && route.peer->lastDirect == route.directAt)
    route.peer->lastDirect = TimePoint{};
}

// buffer holds room for the frame header, then the sealed packet.
core::Error Transport::relaySealed(std::span<std::uint8_t> buffer, std::size_t sealedSize) {
  protocol::PutFrameHeader(buffer.data(), protocol::kFrameRelay, sealedSize);
  return wire_->SendEncoded(buffer.first(kFrameOffset + sealedSize));
}

// Any task: maintenance, announcements, answers.
core::Error Transport::sendRelay(PeerLink& peer, std::uint8_t kind, core::ByteView payload) {
  if (payload.size() > secure::kMaxPayloadSize) return core::Error::New("payload too large");
  std::uint8_t buffer[kFrameOffset + secure::kOverheadSize + secure::kMaxPayloadSize];
  const std::span<std::uint8_t> sealedArea(buffer + kFrameOffset, sizeof buffer - kFrameOffset);
  if (!payload.empty())
    std::memcpy(sealedArea.data() + secure::kPayloadOffset, payload.data(), payload.size());
  auto sealed = peer.channel->SealInPlace(kind, sealedArea, payload.size());
  if (!sealed) return sealed.error();
  return relaySealed(std::span<std::uint8_t>(buffer, sizeof buffer), *sealed);
}

core::Error Transport::sendDirect(PeerLink& peer, std::uint8_t kind, core::ByteView payload,
                                  const link::UdpAddr& addr) {
  if (!udp_) return core::Error::New("no socket for direct paths");
  auto sealed = peer.channel->Seal(kind, payload);
  if (!sealed) return sealed.error();
  auto written = udp_->WriteTo(*sealed, addr);
  if (!written) return written.error();
  return {};
}

}  // namespace velmor::peer
