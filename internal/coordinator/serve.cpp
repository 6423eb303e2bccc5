/*
 * Runs one deployment's server. It turns the loaded config into coordinator settings, opens the
 * store, loads the certificate, starts the coordinator and the listener, and joins the other
 * servers when the store is shared. It then accepts connections until Accept fails. Incoming
 * datagrams go straight to the coordinator, and each accepted connection is handed over with its
 * remote host as the source. On the way out the listener closes first, then the cluster is left
 * and the coordinator stops.
 */
#include "coordinator/serve.h"

#include "coordinator/addresses.h"
#include "coordinator/cluster.h"
#include "coordinator/coordinator.h"
#include "core/net.h"
#include "link/listener.h"

namespace velmor::coordinator {

using core::Error;

namespace {

// The pool is checked before use: both ends must parse, be virtual addresses, and be in order. For
// example, a PoolFirst above PoolLast is refused.
core::Result<CoordinatorSettings> settings_of(const LoadedDeployment& d) {
  const ServerConfig& c = d.config;
  CoordinatorSettings s;
  s.session.deployment_key = c.DeploymentKey;
  s.session.limits = {c.NetworksPerDevice, c.MembersPerNetwork, c.NetworksTotal};
  auto first = ParseIPv4(c.PoolFirst), last = ParseIPv4(c.PoolLast);
  if (!first || !last || !IsVirtualAddress(c.PoolFirst) || !IsVirtualAddress(c.PoolLast) ||
      *first > *last)
    return Error::New("config.json: PoolFirst and PoolLast must be addresses in 10.204.0.0/16");
  s.session.pool = {*first, *last};
  s.session.directory = d.directory;
  s.session.max_sessions = static_cast<std::size_t>(c.MaxSessions);
  s.session.actions_per_minute = static_cast<int>(c.ActionsPerMinute);
  s.logins_per_minute_per_source = static_cast<int>(c.LoginsPerMinutePerSource);
  s.receipt_key = d.receipt_key;
  return s;
}

ClusterSettings cluster_settings(const LoadedDeployment& d,
                                 std::shared_ptr<const link::ServerCertificate> certificate,
                                 const std::function<void(const std::string&)>& log) {
  ClusterSettings s;
  // The link identity pairs the server id with the MAC key that LinkKey derives from the receipt
  // key, the deployment certificate's fingerprint, and the certificate itself.
  s.identity = {d.config.ServerID, LinkKey(d.receipt_key), d.fingerprint, std::move(certificate)};
  s.address = d.config.Address;
  s.link_listen = d.config.LinkListen;
  s.link_address = d.config.LinkAddress;
  s.connection = d.config.PostgreSQL;
  s.log = log;
  return s;
}

// Falls back to the whole address when it does not split into host and port.
std::string host_of(const std::string& address) {
  auto hp = core::SplitHostPort(address);
  return hp ? hp->host : address;
}

}  // namespace

Error Serve(const LoadedDeployment& d, const core::Context& ctx,
            const std::function<void(const std::string&)>& on_ready,
            const std::function<void(const std::string&)>& log) {
  auto settings = settings_of(d);
  if (!settings) return settings.error();
  settings->log = log;
  auto store = Store::Open(StoreConfigOf(d));
  if (!store) return store.error();
  auto certificate = link::ServerCertificate::FromPem(d.certificate_pem, d.key_pem);
  if (!certificate) return Error::Wrap("server certificate", certificate.error());

  // The coordinator lives in this stack frame. The datagram callback below captures it by
  // reference and relies on Serve closing the listener before returning.
  Coordinator coordinator(std::move(*settings), std::move(*store));
  if (auto e = coordinator.StartError()) return Error::Wrap("start sessions", e);
  link::ListenConfig listen;
  listen.address = d.config.Listen;
  listen.certificate = *certificate;
  listen.gre = d.config.GRE;
  listen.on_datagram = [&coordinator](core::ByteView data, const std::string& from) {
    coordinator.Datagram(data, from);
  };
  auto listener = link::Listener::Listen(listen);
  if (!listener) return Error::Wrap("listen on " + d.config.Listen, listener.error());
  std::unique_ptr<Cluster> cluster;
  // A cluster is joined only when the store is shared.
  if (coordinator.store().Shared()) {
    auto cs = cluster_settings(d, *certificate, log);
    // A port chosen at listening (port 0) is known only now.
    if (cs.address.ends_with(":0")) cs.address = (*listener)->Address();
    auto joined =
        Cluster::Join(cs, coordinator.store(), coordinator.hub(), coordinator.directory());
    if (!joined) return Error::Wrap("join the deployment's servers", joined.error());
    cluster = std::move(*joined);
  }
  // on_ready fires only after listening, and any cluster join, has succeeded.
  if (on_ready) on_ready((*listener)->Address());

  for (;;) {
    auto accepted = (*listener)->Accept(ctx);
    if (!accepted) {
      (*listener)->Close();
      // The others forget this server's devices at once, not one by one as sessions end.
      if (cluster) cluster->Leave();
      // The coordinator stops after the listener is closed and the cluster is left, so no new
      // connection or relay arrives while its sessions end.
      coordinator.Stop();
      cluster.reset();
      // A failure after the context has ended counts as a normal stop and returns no error.
      return ctx.Done() ? Error() : accepted.error();
    }
    // Only the host is kept, so connections from different ports of one host share a source.
    std::string source = host_of(accepted->conn->RemoteAddress());
    coordinator.Accept(std::move(accepted->conn), std::move(source));
  }
}

}  // namespace velmor::coordinator
