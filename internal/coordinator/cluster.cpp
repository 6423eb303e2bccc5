/*
 * Runs this server's part in a deployment that shares one store. Join registers the server, opens
 * the link listener, starts the notice listener (whose first act is reload) and the maintenance
 * thread, and attaches to the hub. The ClusterSink methods then each write presence and publish a
 * notice in one transaction. Notices from other servers arrive through onNotice and update the
 * hub's view of remote devices. Meanwhile beat keeps the heartbeat, drops servers that fell silent
 * and keeps one outgoing link per live server.
 */
#include "coordinator/cluster.h"

#include "coordinator/deployment_files.h"
#include "core/json.h"

namespace velmor::coordinator {

using core::Error;

namespace {

constexpr auto kLinkDialTimeout = std::chrono::seconds(3);

std::vector<std::string> list(const std::set<std::string>& s) { return {s.begin(), s.end()}; }
std::set<std::string> set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

}  // namespace

core::Result<std::unique_ptr<Cluster>> Cluster::Join(ClusterSettings settings, Store& store,
                                                     Hub& hub, DirectoryHolder& directory) {
  // Built with new because the constructor is private and make_unique could not reach it.
  std::unique_ptr<Cluster> c(new Cluster(std::move(settings), store, hub, directory));
  if (!c->settings_.link_listen.empty()) {
    auto in = LinkListener::Listen(c->settings_.identity, c->settings_.link_listen, hub,
                                   c->settings_.log);
    if (!in) return in.error();
    c->links_in_ = std::move(*in);
    c->link_bound_ = c->links_in_->Address();
  }
  if (auto e = c->registerSelf()) return Error::Wrap("register server", e);
  // Listening starts before the others' devices are read (reload, on the listener's task),
  // so that nothing committed in between is missed.
  auto listener = NoticeListener::Start(
      c->settings_.connection, [raw = c.get()](const std::string& t) { raw->onNotice(t); },
      [raw = c.get()] { raw->reload(); });
  if (!listener) return listener.error();
  c->listener_ = std::move(*listener);
  // The lambdas and the thread hold raw pointers; the destructor joins the maintenance thread and
  // resets the listener before the members go, so those pointers outlive their users.
  hub.SetCluster(c.get());
  c->maintenance_ = std::thread([raw = c.get()] { raw->maintain(); });
  return c;
}

Cluster::~Cluster() {
  // Leave runs first, so other servers forget this server's devices before anything shuts down.
  // The maintenance thread is joined before the listener and links are torn down, so beat never
  // touches them mid-teardown.
  Leave();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
  listener_.reset();
  links_in_.reset();
  std::lock_guard lock(links_mu_);
  for (auto& [id, l] : links_) l->Close();
  links_.clear();
}

Error Cluster::registerSelf() {
  std::string link = settings_.link_address;
  if ((link.empty() || link.ends_with(":0")) && !link_bound_.empty())
    link = link_bound_.starts_with("0.0.0.0:") ? AdvertisedAddress(link_bound_) : link_bound_;
  // Publishing a leaving notice for this ID, together with clearing its presence, makes other
  // servers drop the devices they still attribute to an earlier run of it.
  Notice leaving{"leaving", self(), {}, {}, {}, {}, {}};
  return store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    if (auto e = tx.RegisterServer({self(), settings_.address, link, 0})) return e;
    // What a previous run of this server left: its devices are not here any more.
    if (auto e = tx.ClearServerPresence(self())) return e;
    return tx.Publish(EncodeNotice(leaving));
  });
}

void Cluster::Leave() {
  {
    std::lock_guard lock(mu_);
    // left_ makes Leave act once, whether it is called directly or from the destructor.
    if (left_) return;
    left_ = true;
  }
  hub_.SetCluster(nullptr);
  publish({"leaving", self(), {}, {}, {}, {}, {}},
          [&](Store::Tx& tx) { return tx.ClearServerPresence(self()); });
}

void Cluster::log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

void Cluster::publish(const Notice& n, const std::function<Error(Store::Tx&)>& change) {
  const std::string text = EncodeNotice(n);
  // The change and its notice commit together, so no server hears of a presence change that the
  // store did not record. A failure is only logged; the caller never learns of it.
  Error e = store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    if (change)
      if (auto e = change(tx)) return e;
    return tx.Publish(text);
  });
  if (e) log("cluster: " + n.Kind + " notice not sent: " + e.text());
}

void Cluster::Online(const std::string& device_id, const secure::Hello& hello,
                     const std::set<std::string>& networks) {
  Notice n{"online", self(), device_id, hello, {}, {}, list(networks)};
  publish(n, [&](Store::Tx& tx) {
    return tx.SetPresence({device_id, self(), core::to_bytes(core::json::Encode(hello)), ""});
  });
}

void Cluster::Offline(const std::string& device_id, const std::set<std::string>& networks) {
  publish({"offline", self(), device_id, {}, {}, {}, list(networks)},
          [&](Store::Tx& tx) { return tx.ClearPresence(device_id, self()); });
}

void Cluster::Endpoint(const std::string& device_id, const std::string& endpoint,
                       const std::set<std::string>& networks) {
  publish({"endpoint", self(), device_id, {}, endpoint, {}, list(networks)},
          [&](Store::Tx& tx) { return tx.SetEndpoint(device_id, self(), endpoint); });
}

void Cluster::Changed(const std::set<std::string>& networks, const std::set<std::string>& devices) {
  publish({"changed", self(), {}, {}, {}, list(devices), list(networks)});
}

std::shared_ptr<Peer> Cluster::LinkTo(const std::string& server_id) {
  std::lock_guard lock(links_mu_);
  auto it = links_.find(server_id);
  return it == links_.end() ? nullptr : it->second;
}

void Cluster::onNotice(const std::string& text) {
  auto n = DecodeNotice(text);
  if (!n) {
    log("cluster: " + n.error().text());
    return;
  }
  // Every server also receives its own notices from the database; those are ignored here.
  if (n->Server == self()) return;
  if (n->Kind == "online" && n->Hello) {
    auto moved = hub_.RemoteOnline(n->Device, n->Server, *n->Hello, n->Endpoint, set(n->Networks));
    // The device took a session on another server: the one here is stale.
    if (moved) moved->Close();
    hub_.PushMembersHere(set(n->Networks));
  } else if (n->Kind == "offline") {
    if (auto networks = hub_.RemoteOffline(n->Device, n->Server)) hub_.PushMembersHere(*networks);
  } else if (n->Kind == "endpoint") {
    if (auto networks = hub_.RemoteEndpoint(n->Device, n->Server, n->Endpoint))
      hub_.PushMembersHere(*networks);
  } else if (n->Kind == "changed") {
    // Remote devices named by the notice get their network sets recomputed from their standing.
    // Local devices are refreshed inside one HoldMemberLists scope, and overviews and member lists
    // are pushed only after all the refreshes.
    auto networks = set(n->Networks), devices = set(n->Devices);
    for (const auto& d : devices)
      if (hub_.IsRemote(d))
        if (auto standing = hub_.StandingOf(d)) hub_.SetRemoteNetworks(d, standing->networks);
    auto local = hub_.LocalAffected(networks, devices);
    {
      auto hold = hub_.HoldMemberLists();
      for (const auto& d : local) (void)hub_.Refresh(d);
    }
    for (const auto& d : local) (void)hub_.PushOverview(d);
    for (const auto& network : networks) (void)hub_.PushMembers(network);
  } else if (n->Kind == "leaving") {
    hub_.PushMembersHere(hub_.DropServer(n->Server));
  } else if (n->Kind == "directory") {
    loadDirectory();
  }
}

void Cluster::reload() {
  std::vector<PresenceRecord> presence;
  std::vector<ServerRecord> servers;
  Error e = store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    auto p = tx.Presence();
    if (!p) return p.error();
    auto s = tx.Servers();
    if (!s) return s.error();
    presence = std::move(*p);
    servers = std::move(*s);
    return {};
  });
  if (e) {
    log("cluster: reading the other servers' devices: " + e.text());
    return;
  }
  std::set<std::string> alive;
  // A server counts as alive while it has been silent no longer than dead_after_seconds. Presence
  // rows of dead or unknown servers are skipped, and so is any row whose stored hello fails to
  // decode.
  for (const auto& s : servers)
    if (s.id != self() && s.silent_seconds <= settings_.dead_after_seconds) alive.insert(s.id);
  // The remote view is rebuilt from nothing, so entries from before the listener started or
  // restarted cannot linger.
  hub_.ClearRemote();
  for (const auto& p : presence) {
    if (!alive.contains(p.server_id)) continue;
    secure::Hello hello;
    if (core::json::Decode(core::as_text(p.hello), hello)) continue;
    auto standing = hub_.StandingOf(p.device_id);
    hub_.RemoteOnline(p.device_id, p.server_id, hello, p.endpoint,
                      standing ? standing->networks : std::set<std::string>{});
  }
  loadDirectory();
}

void Cluster::loadDirectory() {
  std::string document;
  Error e = store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    auto d = tx.Directory();
    if (!d) return d.error();
    document = std::move(*d);
    return {};
  });
  if (e || document.empty()) return;
  protocol::ServerDirectory d;
  if (auto bad = core::json::Decode(document, d)) {
    log("cluster: stored directory: " + bad.text());
    return;
  }
  directory_.Set(std::move(d));
}

void Cluster::maintain() {
  std::unique_lock lock(mu_);
  // mu_ is released around beat so the destructor can set stopping_ during a slow store round
  // trip; the wait returns as soon as stopping_ is set.
  while (!stopping_) {
    lock.unlock();
    beat();
    lock.lock();
    wake_.wait_for(lock, settings_.heartbeat, [this] { return stopping_; });
  }
}

void Cluster::beat() {
  std::vector<ServerRecord> servers;
  Error e = store_.AtomicallyKeyed([&](Store::Tx& tx) -> Error {
    if (auto e = tx.Heartbeat(self())) return e;
    auto s = tx.Servers();
    if (!s) return s.error();
    servers = std::move(*s);
    return {};
  });
  if (e) {
    log("cluster: heartbeat: " + e.text());
    return;
  }
  std::vector<ServerRecord> alive;
  for (const auto& s : servers) {
    if (s.id == self()) continue;
    const bool dead = s.silent_seconds > settings_.dead_after_seconds;
    if (!dead) {
      dead_.erase(s.id);
      alive.push_back(s);
      continue;
    }
    // dead_ remembers servers already dropped, so a long-silent server is logged and cleared once,
    // not on every heartbeat. It leaves dead_ as soon as that server beats again.
    if (!dead_.insert(s.id).second) continue;
    log("cluster: server " + core::json::Encode(s.id) + " silent for " +
        std::to_string(s.silent_seconds) + " s, its devices are offline");
    hub_.PushMembersHere(hub_.DropServer(s.id));
    (void)store_.AtomicallyKeyed([&](Store::Tx& tx) { return tx.ClearServerPresence(s.id); });
  }
  reconcileLinks(alive);
}

void Cluster::reconcileLinks(const std::vector<ServerRecord>& alive) {
  std::map<std::string, std::shared_ptr<LinkOut>> keep;
  {
    std::lock_guard lock(links_mu_);
    // Only links to live servers that are not Broken are kept. Dialing happens without links_mu_
    // held, because each dial may take up to three seconds.
    for (const auto& s : alive)
      if (auto it = links_.find(s.id); it != links_.end() && !it->second->Broken())
        keep[s.id] = it->second;
  }
  for (const auto& s : alive) {
    if (keep.contains(s.id) || s.link.empty()) continue;
    auto l = LinkOut::Dial(core::Context().WithTimeout(kLinkDialTimeout), settings_.identity, s.id,
                           s.link);
    if (!l) {
      log("cluster: " + l.error().text());
      continue;
    }
    log("cluster: link to server " + core::json::Encode(s.id) + " up");
    keep[s.id] = std::move(*l);
  }
  std::lock_guard lock(links_mu_);
  // Links that were not carried over, to dead servers or broken ones, are closed as the map is
  // replaced.
  for (auto& [id, l] : links_)
    if (!keep.contains(id)) l->Close();
  links_ = std::move(keep);
}

}  // namespace velmor::coordinator
