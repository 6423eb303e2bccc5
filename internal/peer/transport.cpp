// The peer transport's life and its peer table: creation for one server session, the fitting
// to the carrier, the member lists that make and retire peers, and the counts for the state.
#include "peer/transport.h"

#include <algorithm>
#include <utility>

#include "core/net.h"
#include "core/resolve.h"
#include "link/udp_conn.h"

namespace velmor::peer {
namespace {

// The four bytes of a dotted-decimal virtual address, when it is one.
// Dotted decimal only: the text a server gives as a virtual address.
std::optional<IPv4Bytes> parseDotted(const std::string& text) {
  // Port 0 is only there to satisfy Parse; anything that is not AF_INET, for example IPv6 text,
  // gives no address.
  auto addr = link::UdpAddr::Parse(text, 0);
  if (!addr || addr->ss.ss_family != AF_INET) return std::nullopt;
  return ipv4Bytes(*addr);
}

// The server's UDP address: the connection's host (numeric, or resolved) and port.
std::optional<link::UdpAddr> resolveServer(const std::string& serverAddress) {
  auto hp = core::SplitHostPort(serverAddress);
  if (!hp) return std::nullopt;
  auto port = core::ParsePort(hp->port);
  // Port 0 is refused. The lookup asks only for IPv4, stops after 5 s, and the first result is
  // used.
  if (!port || *port == 0) return std::nullopt;
  auto hosts =
      core::LookupHost(core::Context().WithTimeout(std::chrono::seconds(5)), hp->host, AF_INET);
  if (!hosts || hosts->empty()) return std::nullopt;
  auto addr = link::UdpAddr::Parse(hosts->front(), *port);
  if (!addr) return std::nullopt;
  return *addr;
}

// The raw ephemeral key is appended to the ID, so a device that announces a new key gets a new
// cache entry, with a new PeerLink and channel, instead of reusing the old one.
std::string cacheKey(const std::string& id, const secure::Hello& hello) {
  std::string key = id;
  key.append(reinterpret_cast<const char*>(hello.Ephemeral.data()), hello.Ephemeral.size());
  return key;
}

// 8 << 20 is 8 MiB for each of the socket's two buffers.
constexpr int kSocketBufferBytes = 8 << 20;

}  // namespace

bool isBroadcast(const std::array<std::uint8_t, 4>& d) {
  if (d == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return true;
  if (d == std::array<std::uint8_t, 4>{10, 204, 255, 255}) return true;
  return d[0] >= 224 && d[0] <= 239;
}

// token_ and selfIP_ read self_, not self: self has already been moved from, and self_ is
// declared, so initialized, before both.
Transport::Transport(secure::Session session, std::shared_ptr<protocol::Wire> wire,
                     DeliverFunc deliver, protocol::DeviceInfo self, NowFunc now)
    : session_(std::move(session)),
      self_(std::move(self)),
      wire_(std::move(wire)),
      deliver_(std::move(deliver)),
      now_(now ? std::move(now) : NowFunc([] { return core::Clock::now(); })),
      token_(self_.Discovery),
      selfIP_(parseDotted(self_.IP)) {}

Transport::~Transport() {
  if (udp_) udp_->Close();
}

std::shared_ptr<Transport> Transport::newTransport(secure::Session session,
                                                   std::shared_ptr<protocol::Wire> wire,
                                                   const std::string& serverAddress,
                                                   DeliverFunc deliver, protocol::DeviceInfo self,
                                                   NowFunc now) {
  // The constructor is private, so make_shared cannot reach it. The snapshot is filled before the
  // object is returned, so networks() has data from the start. A failed socket leaves udp_ null,
  // and errors from sizing the buffers are ignored.
  std::shared_ptr<Transport> t(new Transport(std::move(session), std::move(wire),
                                             std::move(deliver), std::move(self), std::move(now)));
  t->refreshNetworks(localNetworks);
  t->server_ = resolveServer(serverAddress);
  if (auto socket = link::ListenUDP("0.0.0.0:0")) {
    t->udp_ = std::move(*socket);
    // Bursts of a bulk transfer arrive faster than one task opens them; a small queue drops
    // them and the flows inside back off for nothing.
    (void)t->udp_->SetReadBuffer(kSocketBufferBytes);
    (void)t->udp_->SetWriteBuffer(kSocketBufferBytes);
  }
  return t;
}

void Transport::dropSocket() {
  if (udp_) udp_->Close();
  udp_.reset();
}

void Transport::dropServerAddress() { server_.reset(); }
void Transport::setLocalOnly(bool value) { localOnly_ = value; }
void Transport::setGre(bool value) { gre_ = value; }
// Any previous socket is closed first. A null socket is accepted and leaves the transport
// relay-only.
void Transport::setSocket(std::unique_ptr<link::PacketConn> socket) {
  if (udp_) udp_->Close();
  udp_ = std::move(socket);
  if (udp_) {
    (void)udp_->SetReadBuffer(kSocketBufferBytes);
    (void)udp_->SetWriteBuffer(kSocketBufferBytes);
  }
}
void Transport::setCatalog(std::shared_ptr<serverlist::Store> catalog) {
  catalog_ = std::move(catalog);
}
void Transport::setDevice(std::shared_ptr<tunnel::PacketDevice> device, SentFunc sent) {
  device_ = std::move(device);
  sent_ = std::move(sent);
}
void Transport::setLanNetworks(std::function<std::vector<LocalNetwork>()> source) {
  lanNetworks_ = std::move(source);
}

std::optional<link::UdpAddr> Transport::socketAddress() const {
  if (!udp_) return std::nullopt;
  return udp_->LocalAddr();
}

// The override, when set, is called on every use. Otherwise the caller gets a copy of the
// snapshot, or an empty list if no snapshot exists.
std::vector<LocalNetwork> Transport::networks() const {
  if (lanNetworks_) return lanNetworks_();
  std::lock_guard lock(snapshotMu_);
  if (!localSnapshot_) return {};
  return *localSnapshot_;
}

void Transport::refreshNetworks(const std::function<std::vector<LocalNetwork>()>& source) {
  // source runs before the lock is taken, so a slow interface listing never holds snapshotMu_; the
  // lock covers only the pointer swap.
  auto fresh = std::make_shared<std::vector<LocalNetwork>>(source());
  std::lock_guard lock(snapshotMu_);
  localSnapshot_ = std::move(fresh);
}

bool Transport::stale(TimePoint lastDirect, TimePoint now) const {
  // The zero time means never heard. A datagram exactly 10 s ago already counts as stale.
  return lastDirect == TimePoint{} || now - lastDirect >= kDirectPathLifetime;
}

bool Transport::alive(const PeerLink& peer, TimePoint now) const {
  return peer.endpoint.has_value() && !stale(peer.lastDirect, now);
}

// Under the engine lock; holds mu_ for the whole run, key agreement for new peers included.
core::Error Transport::update(const std::vector<protocol::NetworkInfo>& networks) {
  std::lock_guard lock(mu_);
  std::vector<std::string> present;
  for (const auto& network : networks)
    for (const auto& device : network.Devices)
      if (auto err = updateMember(device, present)) return err;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (std::find(present.begin(), present.end(), it->first) != present.end()) {
      ++it;
      continue;
    }
    // The link stays in cache_. If the member comes back with the same key, the reused link starts
    // without a direct path.
    it->second->lastDirect = TimePoint{};
    it = peers_.erase(it);
  }
  return {};
}

core::Error Transport::updateMember(const protocol::DeviceInfo& device,
                                    std::vector<std::string>& present) {
  // Self, offline members and members without a secure hello are skipped and not marked present,
  // so an existing peer for them is retired.
  if (device.ID == self_.ID || !device.Online || !device.Secure) return {};
  const secure::Hello& hello = *device.Secure;
  const std::string key = cacheKey(device.ID, hello);
  auto found = cache_.find(key);
  if (found == cache_.end()) {
    if (cache_.size() >= kPeerCacheLimit)
      return core::Error::New(std::string(kErrPeerCacheExhausted));
    auto channel = session_.Peer(device.ID, hello);
    // If no channel can be made, the member is left out silently. Nothing is cached, so the next
    // member list tries again.
    if (!channel) return {};
    auto link = std::make_shared<PeerLink>();
    link->info = device;
    link->ip = parseDotted(device.IP);
    link->channel = std::move(*channel);
    found = cache_.emplace(key, std::move(link)).first;
  }
  PeerLink& peer = *found->second;
  const auto& known = peer.info.Secure;
  // The cached hello must match this one's public key and signature; otherwise the member is not
  // marked present.
  if (!known || known->Public != hello.Public || known->Signature != hello.Signature) return {};

  present.push_back(device.ID);
  peers_[device.ID] = found->second;
  // A changed endpoint resets the path, so the new endpoint is taken up below.
  if (device.Endpoint != peer.info.Endpoint) peer.lastDirect = TimePoint{};
  peer.info = device;
  peer.ip = parseDotted(device.IP);
  const TimePoint now = now_();
  if (stale(peer.lastDirect, now)) peer.endpoint.reset();
  if (!localOnly_ && !device.Endpoint.empty() && stale(peer.lastDirect, now)) {
    auto addr = numericEndpoint(device.Endpoint);
    if (!addr) return {};
    const auto ip = ipv4Bytes(*addr);
    const bool loopback = ip && (*ip)[0] == 127;
    const bool serverLoopback = server_ && ipv4Bytes(*server_) && (*ipv4Bytes(*server_))[0] == 127;
    // The announced endpoint is used if it is global unicast (private addresses included), or if
    // it is loopback while the server is also loopback. An endpoint that fails to parse leaves the
    // peer reachable by relay only.
    if ((ip && isGlobalUnicast(*ip)) || (loopback && serverLoopback)) peer.endpoint = *addr;
  }
  return {};
}

Transport::PeerCounts Transport::counts() const {
  std::lock_guard lock(mu_);
  PeerCounts out;
  const TimePoint now = now_();
  for (const auto& [id, peer] : peers_) {
    // This counts peers heard within 10 s even without an endpoint, because only stale is checked,
    // not alive.
    if (!stale(peer->lastDirect, now)) ++out.direct;
    ++out.total;
  }
  return out;
}

}  // namespace velmor::peer
