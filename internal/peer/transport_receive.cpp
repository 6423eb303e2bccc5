// The inbound path of one peer datagram, from the socket (with its source address) or relayed by
// the server (without one):
//
//   1. local-only transports take direct datagrams from this computer's networks only, before
//      any cryptography
//   2. the clear routing prefix must name this computer as receiver
//   3. under the lock: the sender must be in the peer table
//   4. open it on the sender's channel (authentication and replay window)
//   5. a direct datagram may become the peer's direct path
//   6. outside the lock: dispatch by kind, each kind only on the path it may arrive by
//
// Whatever fails a check is dropped silently; only a failed delivery to the adapter is an
// error.
#include "peer/transport.h"
#include "protocol/ipv4.h"
#include "secure/packet.h"

namespace velmor::peer {

// The socket read loop or the session's frame reader.
core::Error Transport::receive(std::span<std::uint8_t> datagram,
                               const std::optional<link::UdpAddr>& source,
                               std::vector<std::span<std::uint8_t>>* sink) {
  if (localOnly_ && source && !lanAddress(source->String(), networks())) return {};
  const auto ids = secure::IDs(datagram);
  if (!ids || ids->receiver != self_.ID) return {};

  std::shared_ptr<PeerLink> peer;
  std::optional<IPv4Bytes> peerIP;
  std::uint8_t kind = 0;
  std::span<std::uint8_t> payload;
  {
    std::lock_guard lock(mu_);
    const auto found = peers_.find(ids->sender.view());
    if (found == peers_.end()) return {};
    peer = found->second;
    auto opened = peer->channel->OpenInPlace(datagram);
    if (!opened) return {};
    kind = opened->kind;
    payload = opened->payload;
    const TimePoint now = now_();
    if (source && preferDirect(*peer, *source, now)) {
      peer->endpoint = *source;
      peer->lastDirect = now;
    }
    peerIP = peer->ip;
  }
  return dispatch(peer, peerIP, kind, payload, source, sink);
}

// Outside mu_; the payload lives in the caller's buffer for the length of the call.
core::Error Transport::dispatch(const std::shared_ptr<PeerLink>& peer,
                                const std::optional<IPv4Bytes>& peerIP, std::uint8_t kind,
                                std::span<std::uint8_t> payload,
                                const std::optional<link::UdpAddr>& source,
                                std::vector<std::span<std::uint8_t>>* sink) {
  switch (kind) {
    case kKindTunnel:
      return deliverTunnel(peerIP, payload, sink);
    case kKindProbe:
      if (source && udp_) (void)sendDirect(*peer, kKindProbeAnswer, {}, *source);
      return {};
    case kKindLatencyRequest:
    case kKindLatencyAnswer:
      latency(*peer, kind, payload, source);
      return {};
    case kKindLanList:
      if (!source && !gre_) acceptLAN(*peer, payload);
      return {};
    case kKindLanListGre:
      if (!source && gre_) acceptLAN(*peer, payload);
      return {};
    case kKindDirectoryChunk:
      if (!source) receiveDirectory(*peer, payload);
      return {};
    default:
      return {};  // a probe answer needs nothing beyond the path update; others are unknown
  }
}

core::Error Transport::deliverTunnel(const std::optional<IPv4Bytes>& peerIP,
                                     std::span<std::uint8_t> payload,
                                     std::vector<std::span<std::uint8_t>>* sink) {
  auto addrs = protocol::IPv4(payload);
  if (!addrs || payload.size() > kMaxTunnelPacketBytes) return {};
  if (!peerIP || addrs->source != *peerIP) return {};
  if (!isBroadcast(addrs->destination) && (!selfIP_ || addrs->destination != *selfIP_)) return {};
  if (sink) {
    sink->push_back(payload);
    return {};
  }
  return deliver({&payload, 1});
}

// When the reader task is busy sending, it finds the answers itself.
core::Error Transport::deliver(std::span<const std::span<std::uint8_t>> packets) {
  if (auto err = deliver_(packets)) return err;
  if (!device_) return {};
  std::unique_lock lock(outboundMu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  return sendReady();
}

// With mu_ held. A live path on a private address is only ever replaced by another private
// one, so a LAN path is never given up for a public address while it works.
bool Transport::preferDirect(const PeerLink& peer, const link::UdpAddr& source,
                             TimePoint now) const {
  if (!peer.endpoint || stale(peer.lastDirect, now)) return true;
  const auto current = ipv4Bytes(*peer.endpoint);
  if (!current || !isPrivateIPv4(*current)) return true;
  const auto incoming = ipv4Bytes(source);
  return incoming && isPrivateIPv4(*incoming);
}

}  // namespace velmor::peer
