/*
 * Opens a QUIC client connection to the coordination server and returns its one stream as a Conn.
 * Dial checks the carrier, resolves the host, opens a GRE or UDP packet socket on any local
 * address and hands it to DialOver. DialOver runs the handshake, then waits on the stream's mutex
 * and condition variable until the stream is ready, fails, or ctx is done. On success the returned
 * StreamConn holds close and cleanup callbacks that keep the endpoint alive.
 */
#include "link/dial.h"

#include "core/net.h"
#include "core/resolve.h"
#include "link/gre_conn.h"
#include "link/quic_endpoint.h"
#include "link/udp_conn.h"

namespace velmor::link {
namespace {

// Resolves the server address; GRE is IPv4 only, UDP prefers an IPv4 answer.
core::Result<UdpAddr> resolveServer(const core::Context& ctx, const core::HostPort& hp, bool gre) {
  auto port = core::ParsePort(hp.port);
  if (!port) return port.error();
  auto addrs = core::LookupHost(ctx, hp.host, gre ? AF_INET : AF_UNSPEC);
  if (!addrs) return addrs.error();
  std::optional<UdpAddr> chosen;
  for (auto& a : *addrs) {
    auto addr = UdpAddr::Parse(a, *port);
    if (!addr) continue;
    // The first IPv4 answer wins at once. Otherwise the first address that parses, in lookup
    // order, is used.
    if (addr->ipv4()) return UdpAddr::V4(*addr->ipv4(), *port);
    if (!chosen) chosen = *addr;
  }
  if (!chosen) return core::Error::New("lookup " + hp.host + ": no suitable address");
  return *chosen;
}

}  // namespace

core::Result<std::unique_ptr<core::Conn>> Dial(const core::Context& ctx, std::string_view carrier,
                                               std::string_view address, const TlsConfig& config) {
  if (carrier != "udp" && carrier != "gre")
    return core::Error::New("quic: unknown carrier " + std::string(carrier));
  auto hp = core::SplitHostPort(address);
  if (!hp) return hp.error();
  bool gre = carrier == "gre";
  auto remote = resolveServer(ctx, *hp, gre);
  if (!remote) return remote.error();
  std::unique_ptr<PacketConn> socket;
  if (gre) {
    auto g = listenGRE("0.0.0.0:0", false);
    if (!g) return g.error();
    socket = std::move(*g);
  } else {
    // The socket's family follows the chosen address, so an IPv6-only answer gets an IPv6 socket.
    auto u = ListenUDP(remote->ss.ss_family == AF_INET ? "0.0.0.0:0" : "[::]:0");
    if (!u) return u.error();
    socket = std::move(*u);
  }
  return DialOver(ctx, std::move(socket), *remote, config);
}

core::Result<std::unique_ptr<core::Conn>> DialOver(const core::Context& ctx,
                                                   std::unique_ptr<PacketConn> socket,
                                                   const UdpAddr& remote, const TlsConfig& config) {
  TlsConfig quic_config = config;
  quic_config.alpn = {kLinkAlpn};  // TLS 1.3 only is the one version this system speaks
  UdpAddr local = socket->LocalAddr();
  auto conn = QuicConnection::Client(quic_config, local, remote);
  if (!conn) {
    // No endpoint owns the socket yet, so it is closed here directly.
    socket->Close();
    return conn.error();
  }
  auto stream = (*conn)->stream();
  auto ep = QuicEndpoint::Client(std::move(socket), std::move(*conn));
  auto cleanup = [ep] {
    ep->Stop();
    ep->socket().Close();
  };

  core::Error failure;
  {
    // Cancellation notifies under the stream mutex, so the wait below rechecks ctx.Done() and
    // cannot miss the wake-up.
    auto wake = ctx.OnCancel([stream] {
      std::lock_guard lock(stream->mu);
      stream->cv.notify_all();
    });
    std::unique_lock lock(stream->mu);
    stream->cv.wait(lock, [&] { return stream->ready || stream->err || ctx.Done(); });
    if (!stream->ready) failure = stream->err ? stream->err : ctx.Err();
  }
  // Checked again after the wait, so a cancel that arrives just as the stream becomes ready still
  // fails the dial.
  if (auto e = ctx.Err()) failure = e;
  if (failure) {
    ep->CloseConnection(QuicEndpoint::kClientHandle);
    cleanup();
    return failure;
  }
  auto close = [ep] { ep->CloseConnection(QuicEndpoint::kClientHandle); };
  return std::unique_ptr<core::Conn>(
      std::make_unique<StreamConn>(stream, close, cleanup, local, remote));
}

}  // namespace velmor::link
