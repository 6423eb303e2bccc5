// Direct paths and their measures: LAN address announcements (by relay), path probes (direct),
// latency requests on the route in use, and the route label and latency of every member for the
// user interface. Sealing and writing happen outside mu_; the peer fields change under it.
#include <cmath>
#include <string>

#include "core/crypto.h"
#include "core/json.h"
#include "core/net.h"
#include "peer/transport.h"

namespace velmor::peer {
namespace {

constexpr std::size_t kMaxLanEntries = 8;
constexpr std::size_t kMaxLanListBytes = 1024;
constexpr auto kLatencyLifetime = std::chrono::seconds(15);
constexpr std::string_view kRouteRelay = "relay";
constexpr std::string_view kLabelInternet = "Internet";
constexpr std::string_view kLabelLocal = "Local";
constexpr std::string_view kLabelP2P = "P2P";
constexpr std::string_view kLabelLocalGre = "Local \u00b7 GRE";

// Round trip in whole milliseconds, halves up, at least 1.
std::int64_t roundedMilliseconds(core::Clock::duration rtt) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
  const std::int64_t ms = (micros + 500) / 1000;
  return ms < 1 ? 1 : ms;
}

}  // namespace

// The maintenance task.
void Transport::announceLAN() {
  const auto local = socketAddress();
  if (!local) return;
  std::vector<std::string> list;
  for (const auto& net : networks()) {
    if (list.size() == kMaxLanEntries) break;
    list.push_back(core::IPv4Text(net.address) + ":" + std::to_string(local->port()));
  }
  const std::string json = core::json::Encode(list);
  std::vector<std::shared_ptr<PeerLink>> peers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, peer] : peers_) peers.push_back(peer);
  }
  for (const auto& peer : peers)
    (void)sendRelay(*peer, gre_ ? kKindLanListGre : kKindLanList, core::as_bytes(json));
}

// receive's dispatch, for a list that came by relay.
void Transport::acceptLAN(PeerLink& peer, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxLanListBytes) return;
  core::json::Value value;
  if (core::json::Parse(core::as_text(payload), value)) return;
  // A computer that left its last qualifying network announces null: its old addresses must
  // stop being probed, exactly as after an empty list.
  if (value.is_null()) value = core::json::Value::array();
  if (!value.is_array() || value.size() > kMaxLanEntries) return;
  const auto nets = networks();
  std::vector<link::UdpAddr> kept;
  for (const auto& entry : value) {
    if (!entry.is_string()) return;
    if (auto addr = lanAddress(entry.get_ref<const std::string&>(), nets)) kept.push_back(*addr);
  }
  std::lock_guard lock(mu_);
  peer.lan = std::move(kept);
}

std::vector<link::UdpAddr> Transport::lanOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto found = peers_.find(id);
  if (found == peers_.end()) return {};
  return found->second->lan;
}

// The maintenance task.
void Transport::probe(PeerLink& peer, const link::UdpAddr& address) {
  if (udp_) (void)sendDirect(peer, kKindProbe, {}, address);
}

// The maintenance task, for every peer on every tick.
void Transport::measure(PeerLink& peer) {
  LatencyToken token{};
  if (core::fill_random(token)) return;
  auto sealed = peer.channel->Seal(kKindLatencyRequest, token);
  if (!sealed) return;
  std::string route;
  std::optional<link::UdpAddr> endpoint;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = now_();
    std::erase_if(peer.pending,
                  [&](const auto& entry) { return now - entry.second.sent > kLatencyLifetime; });
    route = routeKey(peer, now);
    endpoint = peer.endpoint;
    peer.pending[token] = LatencyProbe{now, route};
  }
  core::Error err;
  if (route == kRouteRelay || !udp_ || !endpoint) {
    std::vector<std::uint8_t> frame(protocol::kFrameHeaderSize + sealed->size());
    std::copy(sealed->begin(), sealed->end(), frame.begin() + protocol::kFrameHeaderSize);
    err = relaySealed(frame, sealed->size());
  } else if (auto written = udp_->WriteTo(*sealed, *endpoint); !written) {
    err = written.error();
  }
  if (err) {
    std::lock_guard lock(mu_);
    peer.pending.erase(token);
  }
}

// receive's dispatch, for kinds 4 and 5 from either path.
void Transport::latency(PeerLink& peer, std::uint8_t kind, std::span<const std::uint8_t> payload,
                        const std::optional<link::UdpAddr>& source) {
  if (payload.size() != sizeof(LatencyToken)) return;
  if (kind == kKindLatencyRequest) {
    if (source && udp_)
      (void)sendDirect(peer, kKindLatencyAnswer, payload, *source);
    else
      (void)sendRelay(peer, kKindLatencyAnswer, payload);
    return;
  }
  LatencyToken token{};
  std::copy(payload.begin(), payload.end(), token.begin());
  std::lock_guard lock(mu_);
  const auto found = peer.pending.find(token);
  if (found == peer.pending.end()) return;
  const TimePoint now = now_();
  const std::string route = source ? source->String() : std::string(kRouteRelay);
  if (route != found->second.route || route != routeKey(peer, now)) return;
  const auto rtt = now - found->second.sent;
  peer.pending.erase(found);
  if (rtt > kLatencyLifetime) return;
  peer.latency = LatencySample{now, route, roundedMilliseconds(rtt)};
}

std::string Transport::routeKey(const PeerLink& peer, TimePoint now) const {
  if (!alive(peer, now)) return std::string(kRouteRelay);
  return peer.endpoint->String();
}

std::string Transport::routeLabel(const PeerLink& peer, TimePoint now,
                                  const std::vector<LocalNetwork>& nets) const {
  const std::string key = routeKey(peer, now);
  if (key == kRouteRelay) return std::string(kLabelInternet);
  if (lanAddress(key, nets)) return std::string(kLabelLocal);
  return std::string(kLabelP2P);
}

// State readers; holds mu_ for the whole run and does no I/O.
void Transport::annotate(std::vector<protocol::NetworkInfo>& list) const {
  const auto nets = networks();
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  for (auto& network : list)
    for (auto& member : network.Devices) {
      member.Connection.clear();
      member.LatencyMS.reset();
      const auto found = peers_.find(member.ID);
      if (found == peers_.end() || !member.Online) continue;
      const PeerLink& peer = *found->second;
      const std::string key = routeKey(peer, now);
      member.Connection = routeLabel(peer, now, nets);
      if (gre_ && key != kRouteRelay) member.Connection = std::string(kLabelLocalGre);
      if (peer.latency.route == key && peer.latency.at != TimePoint{} &&
          now - peer.latency.at < kLatencyLifetime)
        member.LatencyMS = peer.latency.milliseconds;
    }
}

}  // namespace velmor::peer
