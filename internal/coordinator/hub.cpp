/*
 * Tracks the devices connected to this server (online_) and those that other servers report
 * (remote_), each found by hex ID, by raw 32-byte ID and, for local ones, by discovery token, all
 * guarded by mu_. Attach, Detach and the Remote* calls change these maps under the lock, and any
 * cluster object is told afterwards, outside it. Overviews and member lists are read from the
 * store in keyed transactions and sent to online peers as JSON frames. Relay routing checks the
 * sender and a shared network or peer link before naming a local peer or a cluster link.
 * RelayBatch groups relay payloads per destination, and Discovered records the source address of
 * discovery datagrams as a device's endpoint.
 */
#include "coordinator/hub.h"

#include <algorithm>

#include "core/json.h"
#include "protocol/discovery.h"
#include "protocol/frame.h"

namespace velmor::coordinator {

using core::Error;

namespace {

// Raw device IDs are 32 bytes, and a relay payload starts with two of them, sender then receiver,
// so shorter payloads are refused.
constexpr std::size_t kDeviceIDSize = 32;
// Member lists are split so that every frame stays well inside the 16-bit length.
constexpr std::size_t kMemberFrameBudget = 60000;

}  // namespace

// Networks and peers are read in one transaction, and out is reset inside the callback so that,
// should it run more than once, no entries from an earlier pass remain.
core::Result<Standing> Hub::StandingOf(const std::string& device_id) {
  Standing out;
  Error e = store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    auto list = tx.NetworksOf(device_id);
    if (!list) return list.error();
    auto peers = tx.PeersOf(device_id);
    if (!peers) return peers.error();
    out = {};
    for (const auto& m : *list) out.networks.insert(m.network.id);
    // Peer IDs that are not hex for exactly 32 bytes are skipped, since relay routing compares raw
    // bytes.
    for (const auto& p : *peers)
      if (auto raw = core::hex_decode(p); raw && raw->size() == kDeviceIDSize)
        out.peers.insert(std::move(*raw));
    return {};
  });
  if (e) return e;
  return out;
}

// Returns the peer that was already attached under this device ID, or null, so the caller can deal
// with the older session.
std::shared_ptr<Peer> Hub::Attach(std::shared_ptr<Peer> peer, const core::Bytes& discovery,
                                  Standing standing) {
  const std::string id = peer->DeviceID();
  Online entry{peer, core::hex_decode(id).value(), std::move(standing.networks), discovery,
               std::move(standing.peers)};
  std::shared_ptr<Peer> previous;
  // Copied because entry is moved into online_ below, while the cluster is told after the lock is
  // released.
  const std::set<std::string> networks = entry.networks;
  {
    std::unique_lock lock(mu_);
    if (auto it = online_.find(id); it != online_.end()) {
      previous = it->second.peer;
      // The old token goes because the new session may carry a different one, and a stale token
      // would still resolve to this device.
      by_token_.erase(it->second.discovery);
    }
    // Here now, wherever it was before.
    if (auto r = remote_.find(id); r != remote_.end()) forgetRemoteLocked(r);
    by_raw_[entry.raw_id] = id;
    by_token_[discovery] = id;
    online_[id] = std::move(entry);
  }
  if (auto* cluster = cluster_.load()) cluster->Online(id, peer->Announcement(), networks);
  return previous;
}

// Only the exact peer object on record is removed, so a replaced session that detaches late leaves
// its successor in place. The device's discovered endpoint is dropped with it.
void Hub::Detach(const Peer& peer) {
  std::set<std::string> networks;
  {
    std::unique_lock lock(mu_);
    auto it = online_.find(peer.DeviceID());
    if (it == online_.end() || it->second.peer.get() != &peer) return;
    networks = std::move(it->second.networks);
    by_raw_.erase(it->second.raw_id);
    by_token_.erase(it->second.discovery);
    endpoints_.erase(peer.DeviceID());
    online_.erase(it);
  }
  if (auto* cluster = cluster_.load()) cluster->Offline(peer.DeviceID(), networks);
}

// Caller holds mu_ exclusively; both remote maps are kept in step.
void Hub::forgetRemoteLocked(std::map<std::string, Remote>::iterator it) {
  remote_by_raw_.erase(it->second.raw_id);
  remote_.erase(it);
}

// A malformed ID changes nothing and returns null. Otherwise the remote record is replaced, and
// the returned local peer, if any, still stays in online_.
std::shared_ptr<Peer> Hub::RemoteOnline(const std::string& device_id, const std::string& server_id,
                                        const secure::Hello& hello, const std::string& endpoint,
                                        std::set<std::string> networks) {
  auto raw = core::hex_decode(device_id);
  if (!raw || raw->size() != kDeviceIDSize) return nullptr;
  std::unique_lock lock(mu_);
  std::shared_ptr<Peer> moved;
  if (auto it = online_.find(device_id); it != online_.end()) moved = it->second.peer;
  remote_by_raw_[*raw] = device_id;
  remote_[device_id] = Remote{server_id, std::move(*raw), hello, endpoint, std::move(networks)};
  return moved;
}

// Ignored unless the device is recorded under this same server, so a late offline message from a
// server it has left does not remove its newer record.
std::optional<std::set<std::string>> Hub::RemoteOffline(const std::string& device_id,
                                                        const std::string& server_id) {
  std::unique_lock lock(mu_);
  auto it = remote_.find(device_id);
  if (it == remote_.end() || it->second.server != server_id) return std::nullopt;
  auto networks = std::move(it->second.networks);
  forgetRemoteLocked(it);
  return networks;
}

// Returns networks only on a real change of endpoint from the recorded server, so callers act once
// per change.
std::optional<std::set<std::string>> Hub::RemoteEndpoint(const std::string& device_id,
                                                         const std::string& server_id,
                                                         const std::string& endpoint) {
  std::unique_lock lock(mu_);
  auto it = remote_.find(device_id);
  if (it == remote_.end() || it->second.server != server_id || it->second.endpoint == endpoint)
    return std::nullopt;
  it->second.endpoint = endpoint;
  return it->second.networks;
}

void Hub::SetRemoteNetworks(const std::string& device_id, std::set<std::string> networks) {
  std::unique_lock lock(mu_);
  if (auto it = remote_.find(device_id); it != remote_.end())
    it->second.networks = std::move(networks);
}

bool Hub::IsRemote(const std::string& device_id) const {
  std::shared_lock lock(mu_);
  return remote_.contains(device_id);
}

std::set<std::string> Hub::DropServer(const std::string& server_id) {
  std::set<std::string> networks;
  std::unique_lock lock(mu_);
  for (auto it = remote_.begin(); it != remote_.end();) {
    // Taken before the erase, which invalidates it.
    auto next = std::next(it);
    if (it->second.server == server_id) {
      networks.insert(it->second.networks.begin(), it->second.networks.end());
      forgetRemoteLocked(it);
    }
    it = next;
  }
  return networks;
}

void Hub::ClearRemote() {
  std::unique_lock lock(mu_);
  remote_.clear();
  remote_by_raw_.clear();
}

// Only networks with at least one device attached here are pushed, and push errors are ignored.
// The lock is released first because PushMembers takes mu_ and the store itself.
void Hub::PushMembersHere(const std::set<std::string>& networks) {
  std::set<std::string> here;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, o] : online_)
      for (const auto& n : o.networks)
        if (networks.contains(n)) here.insert(n);
  }
  for (const auto& n : here) (void)PushMembers(n);
}

// A device counts when it is named in devices or shares any network in networks.
std::set<std::string> Hub::LocalAffected(const std::set<std::string>& networks,
                                         const std::set<std::string>& devices) const {
  std::set<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, o] : online_) {
    bool touched = devices.contains(id);
    for (auto n = o.networks.begin(); !touched && n != o.networks.end(); ++n)
      touched = networks.contains(*n);
    if (touched) out.insert(id);
  }
  return out;
}

std::size_t Hub::RemoteCount() const {
  std::shared_lock lock(mu_);
  return remote_.size();
}

void Hub::Changed(const std::set<std::string>& networks, const std::set<std::string>& devices) {
  if (auto* cluster = cluster_.load()) cluster->Changed(networks, devices);
}

// Nothing is published without a cluster, for a device not attached here, or before any endpoint
// has been discovered for it.
void Hub::PublishEndpoint(const std::string& device_id) {
  auto* cluster = cluster_.load();
  if (!cluster) return;
  std::string endpoint;
  std::set<std::string> networks;
  {
    std::shared_lock lock(mu_);
    auto it = online_.find(device_id);
    auto e = endpoints_.find(device_id);
    if (it == online_.end() || e == endpoints_.end()) return;
    endpoint = e->second;
    networks = it->second.networks;
  }
  cluster->Endpoint(device_id, endpoint, networks);
}

std::shared_ptr<Peer> Hub::Find(const std::string& device_id) const {
  std::shared_lock lock(mu_);
  auto it = online_.find(device_id);
  return it == online_.end() ? nullptr : it->second.peer;
}

std::size_t Hub::OnlineCount() const {
  std::shared_lock lock(mu_);
  return online_.size();
}

std::string Hub::EndpointOf(const std::string& device_id) const {
  std::shared_lock lock(mu_);
  auto it = endpoints_.find(device_id);
  return it == endpoints_.end() ? std::string() : it->second;
}

core::Result<std::set<std::string>> Hub::networksOf(const std::string& device_id) {
  std::set<std::string> out;
  Error e = store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    auto list = tx.NetworksOf(device_id);
    if (!list) return list.error();
    out.clear();
    for (const auto& m : *list) out.insert(m.network.id);
    return {};
  });
  if (e) return e;
  return out;
}

// The store is read before mu_ is taken; if the device detached meanwhile, the result is discarded
// and no error is returned.
Error Hub::Refresh(const std::string& device_id) {
  auto standing = StandingOf(device_id);
  if (!standing) return standing.error();
  std::unique_lock lock(mu_);
  if (auto it = online_.find(device_id); it != online_.end()) {
    it->second.networks = std::move(standing->networks);
    it->second.peers = std::move(standing->peers);
  }
  return {};
}

// A device that is not attached here is not an error; nothing is sent.
Error Hub::PushOverview(const std::string& device_id) {
  auto peer = Find(device_id);
  if (!peer) return {};
  protocol::Overview overview;
  Error e = store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    auto device = tx.Device(device_id);
    if (!device) return device.error();
    if (!*device) return Error::New("device not found");
    overview.Self.ID = (*device)->id;
    overview.Self.Name = (*device)->name;
    overview.Self.IP = (*device)->ip;
    overview.Self.Online = true;
    overview.Self.Secure = peer->Announcement();
    auto list = tx.NetworksOf(device_id);
    if (!list) return list.error();
    overview.Networks.clear();
    for (const auto& m : *list)
      overview.Networks.push_back({m.network.id, m.network.name, m.role, m.count, {}});
    return {};
  });
  if (e) return e;
  // Read after the transaction, from the endpoint that Discovered recorded.
  overview.Self.Endpoint = EndpointOf(device_id);
  std::string text = core::json::Encode(overview);
  return peer->Send(protocol::kFrameOverview, core::as_bytes(text));
}

// A local session wins over a remote record; a device that is neither keeps the DeviceInfo
// defaults for Online, Secure and Endpoint.
core::Result<protocol::DeviceInfo> Hub::memberInfo(const Member& m) const {
  protocol::DeviceInfo d;
  d.ID = m.device_id;
  d.Name = m.name;
  d.IP = m.ip;
  d.Role = m.role;
  if (auto peer = Find(m.device_id)) {
    d.Online = true;
    d.Secure = peer->Announcement();
    d.Endpoint = EndpointOf(m.device_id);
    return d;
  }
  std::shared_lock lock(mu_);
  if (auto r = remote_.find(m.device_id); r != remote_.end()) {
    d.Online = true;
    d.Secure = r->second.hello;
    d.Endpoint = r->second.endpoint;
  }
  return d;
}

Error Hub::PushMembers(const std::string& network_id) {
  std::vector<Member> members;
  std::vector<std::string> frames;
  if (auto e = memberFrames(network_id, &members, &frames)) return e;
  for (const auto& m : members) {
    auto peer = Find(m.device_id);
    if (!peer) continue;
    // Sending to one peer stops at its first failing frame, so a broken session is not sent the
    // rest.
    for (const auto& f : frames)
      if (peer->Send(protocol::kFrameMemberList, core::as_bytes(f))) break;
  }
  return {};
}

// Members are loaded in one transaction, then encoded into frames under kMemberFrameBudget; at
// least one frame is always produced, even for an empty list.
Error Hub::memberFrames(const std::string& network_id, std::vector<Member>* out,
                        std::vector<std::string>* frames) {
  std::shared_lock hold(lists_mu_);
  std::vector<Member>& members = *out;
  Error e = store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    auto list = tx.Members(network_id);
    if (!list) return list.error();
    members = std::move(*list);
    return {};
  });
  if (e) return e;
  // The list in chunks, the first replacing, the rest appending.
  protocol::MemberList chunk{false, network_id, {}};
  std::size_t size = 0;
  for (const auto& m : members) {
    auto info = memberInfo(m);
    if (!info) return info.error();
    // The extra byte allows for the separating comma. With 700-byte entries, 85 of them make
    // 59585, and the 86th would reach 60286, so it starts a new chunk.
    std::size_t item = core::json::Encode(*info).size() + 1;
    // The check needs a non-empty chunk, so an entry larger than the budget still goes out, alone
    // in its own frame.
    if (!chunk.Devices.empty() && size + item > kMemberFrameBudget) {
      frames->push_back(core::json::Encode(chunk));
      // Chunks after the first carry true, to append to the list the first chunk replaced.
      chunk = {true, network_id, {}};
      size = 0;
    }
    chunk.Devices.push_back(std::move(*info));
    size += item;
  }
  frames->push_back(core::json::Encode(chunk));
  return {};
}

// Stops at the first network whose push fails.
Error Hub::PushMembersOf(const std::string& device_id) {
  auto networks = networksOf(device_id);
  if (!networks) return networks.error();
  for (const auto& n : *networks)
    if (auto e = PushMembers(n)) return e;
  return {};
}

std::shared_ptr<Peer> Hub::RelayTarget(const Peer& from, core::ByteView payload) const {
  if (payload.size() < 2 * kDeviceIDSize) return nullptr;
  core::ByteView sender = payload.first(kDeviceIDSize);
  core::ByteView receiver = payload.subspan(kDeviceIDSize, kDeviceIDSize);
  std::string server;  // of a receiver on another server
  {
    std::shared_lock lock(mu_);
    auto self = online_.find(from.DeviceID());
    // The sender must be the session attached for its own device, and the payload's sender field
    // must equal that device's raw ID.
    if (self == online_.end() || self->second.peer.get() != &from) return nullptr;
    if (!std::equal(sender.begin(), sender.end(), self->second.raw_id.begin(),
                    self->second.raw_id.end()))
      return nullptr;
    auto to_id = by_raw_.find(receiver);
    if (to_id != by_raw_.end()) {
      // Relaying to oneself is refused, and a local receiver must share at least one network with
      // the sender.
      if (to_id->second == from.DeviceID()) return nullptr;
      auto to = online_.find(to_id->second);
      if (to == online_.end()) return nullptr;
      for (const auto& n : self->second.networks)
        if (to->second.networks.contains(n)) return to->second.peer;
      return nullptr;
    }
    auto remote = remote_by_raw_.find(receiver);
    // A receiver on another server must be among the sender's peers, loaded from the store at
    // attach or refresh.
    if (remote == remote_by_raw_.end() || !self->second.peers.contains(receiver)) return nullptr;
    // at() relies on remote_by_raw_ and remote_ being changed together.
    server = remote_.at(remote->second).server;
  }
  auto* cluster = cluster_.load();
  return cluster ? cluster->LinkTo(server) : nullptr;
}

// Payloads from a link are not matched to a session; the receiver must be attached here and list
// the sender among its peers.
std::shared_ptr<Peer> Hub::LinkRelayTarget(core::ByteView payload) const {
  if (payload.size() < 2 * kDeviceIDSize) return nullptr;
  core::ByteView sender = payload.first(kDeviceIDSize);
  core::ByteView receiver = payload.subspan(kDeviceIDSize, kDeviceIDSize);
  std::shared_lock lock(mu_);
  auto to_id = by_raw_.find(receiver);
  if (to_id == by_raw_.end()) return nullptr;
  auto to = online_.find(to_id->second);
  if (to == online_.end() || !to->second.peers.contains(sender)) return nullptr;
  return to->second.peer;
}

// One pending batch per destination, found by linear search. A batch that cannot take the payload
// is sent, unless it was dropping, and cleared first.
void RelayBatch::Add(const std::shared_ptr<Peer>& to, core::ByteView payload) {
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.to == to; });
  if (it == pending_.end()) it = pending_.insert(pending_.end(), Pending{to, {}, false});
  protocol::RelayFrames& frames = it->frames;
  if (frames.FullFor(payload.size())) {
    if (!it->dropping) (void)to->SendEncoded(frames.Encoded());
    frames.Clear();
  }
  // Room is checked once per batch, at its start; when there is none, that whole batch is
  // discarded rather than sent.
  if (frames.Empty()) it->dropping = !to->HasRoomToWrite(protocol::RelayFrames::kFlushBytes);
  frames.Add(payload);
}

// Sends every non-empty batch that is not dropping and forgets all destinations, so the batch can
// be reused.
void RelayBatch::Flush() {
  for (auto& p : pending_)
    if (!p.frames.Empty() && !p.dropping) (void)p.to->SendEncoded(p.frames.Encoded());
  pending_.clear();
}

// Returns the device ID only when its recorded endpoint actually changes; datagrams without a
// token or with an unknown token are ignored.
std::optional<std::string> Hub::Discovered(core::ByteView datagram, const std::string& source) {
  const auto carried = protocol::DiscoveryToken(datagram);
  if (!carried) return std::nullopt;
  const core::Bytes token(carried->begin(), carried->end());
  std::unique_lock lock(mu_);
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return std::nullopt;
  // Creates the entry on first discovery; Detach erases it.
  auto& endpoint = endpoints_[it->second];
  if (endpoint == source) return std::nullopt;
  endpoint = source;
  return it->second;
}

}  // namespace velmor::coordinator
