/*
 * Decides whether a server address is dialled directly or through the user's proxy, then opens the
 * TCP connection under a 10 s limit and, for a proxy, runs its handshake on it. With BypassLocal,
 * localTarget skips the proxy when the address is a local IP literal, or when every address a name
 * resolves to is local; the dial then goes to the first resolved address. Each failure path
 * prefers the context's error over the dial's, so callers learn when a stop ended the attempt.
 */
#include "dial/dial_server.h"

#include "core/close_on_cancel.h"
#include "core/net.h"
#include "core/resolve.h"
#include "core/socket_setup.h"
#include "dial/http_connect.h"
#include "dial/socks5.h"

namespace velmor::dial {
namespace {

// Compares whole bytes while at least 8 bits remain, then only the top bits of the last byte; e.g.
// 172.16/12 masks byte 0 with 0xFF and byte 1 with 0xF0, so 172.31.x.x matches and 172.32.x.x does
// not. Zero bits matches anything.
bool inPrefix(const std::uint8_t* addr, const std::uint8_t* prefix, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((addr[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

bool localIPv4(const std::uint8_t* a) {
  static const struct {
    std::uint8_t prefix[4];
    int bits;
  } kLocal[] = {{{10}, 8}, {{172, 16}, 12}, {{192, 168}, 16}, {{127}, 8}, {{169, 254}, 16}};
  for (auto& n : kLocal)
    if (inPrefix(a, n.prefix, n.bits)) return true;
  return false;
}

// Only connections backed by a file descriptor get TCP keepalive; any other connection is left as
// it is.
void setKeepAlive(core::Conn& conn) {
  auto* fd_conn = dynamic_cast<core::FdConn*>(&conn);
  if (!fd_conn) return;
  core::SetKeepAlive(fd_conn->fd(), kServerKeepAlive);
}

// Whitespace or line breaks in the address would end up inside the CONNECT request line and Host
// header, so such addresses are refused before dialling.
bool hasBlank(std::string_view s) { return s.find_first_of("\r\n\t ") != std::string_view::npos; }

// Runs the proxy's handshake on conn under the 15 s deadline, closing conn when ctx ends.
core::Result<std::unique_ptr<core::Conn>> proxyHandshake(const core::Context& ctx,
                                                         std::unique_ptr<core::Conn> conn,
                                                         std::string_view address,
                                                         const ProxySettings& proxy) {
  // Kept apart from conn because conn may be moved into the result; raw still reaches the
  // connection for deadlines and closing.
  core::Conn* raw = conn.get();
  // Closes the connection if ctx ends mid-handshake, so a blocked read or write returns instead of
  // waiting for the deadline.
  core::CloseOnCancel watch(ctx, raw);
  raw->SetDeadline(core::Clock::now() + kProxyHandshakeTimeout);
  core::Result<std::unique_ptr<core::Conn>> out = core::ErrClosed();
  if (proxy.Type == "socks5") {
    if (auto e = socksConnect(*raw, address, proxy)) {
      out = e;
    } else {
      out = std::move(conn);
    }
  } else {
    out = httpConnect(conn, address, proxy);
  }
  // Disarmed before the result is judged, so the watcher cannot close a connection that is about
  // to be handed out.
  watch.Disarm();
  // Even a completed handshake is discarded when ctx ended meanwhile, and ctx's error is returned
  // instead.
  if (!out || ctx.Done()) {
    raw->Close();  // on failure conn still owns it
    if (auto e = ctx.Err()) return e;
    return out;
  }
  // Clears the handshake deadline so later session reads and writes are not bound by it.
  raw->SetDeadline({});
  return out;
}

}  // namespace

HostResolver systemResolver() {
  return [](const core::Context& ctx, std::string_view host) {
    return core::LookupHost(ctx, host, AF_UNSPEC);
  };
}

bool localIP(std::string_view ip) {
  if (auto v4 = core::ParseIPv4Bytes(ip)) return localIPv4(v4->data());
  auto v6 = core::ParseIPv6Bytes(ip);
  if (!v6) return false;
  const std::uint8_t* a = v6->data();
  static const std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const std::uint8_t kUnique[1] = {0xFC};
  static const std::uint8_t kLinkLocal[2] = {0xFE, 0x80};
  // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its last four bytes as IPv4.
  if (core::IsIPv4Mapped(*v6)) return localIPv4(a + 12);
  return inPrefix(a, kLoopback, 128) || inPrefix(a, kUnique, 7) || inPrefix(a, kLinkLocal, 10);
}

LocalTarget localTarget(const core::Context& ctx, std::string_view address,
                        const HostResolver& resolve) {
  auto hp = core::SplitHostPort(address);
  if (!hp) return {};
  // IP literals are judged directly and never resolved.
  if (core::ParseIPv4Bytes(hp->host) || core::ParseIPv6Bytes(hp->host)) {
    if (localIP(hp->host)) return {true, std::string(address)};
    return {};
  }
  auto lookup_ctx = ctx.WithTimeout(kLocalLookupTimeout);
  auto addrs = (resolve ? resolve : systemResolver())(lookup_ctx, hp->host);
  lookup_ctx.Cancel();
  if (!addrs || addrs->empty()) return {};
  // A single non-local address keeps the proxy in use for the name.
  for (auto& a : *addrs) {
    // A zone ("fe80::1%eth0") is not part of the address itself.
    if (!localIP(a.substr(0, a.find('%')))) return {};
  }
  // The direct dial goes to the resolved address that was checked, not to the name.
  return {true, core::JoinHostPort(addrs->front(), hp->port)};
}

core::Result<std::unique_ptr<core::Conn>> dialServer(const core::Context& ctx,
                                                     std::string_view address,
                                                     const ProxySettings& proxy,
                                                     const HostResolver& resolve) {
  if (proxy.Enabled)
    if (auto e = proxy.Validate()) return e;
  if (hasBlank(address)) return core::Error::New("invalid server address");

  bool use_proxy = proxy.Enabled;
  std::string target(address);
  if (use_proxy && proxy.BypassLocal) {
    auto local = localTarget(ctx, address, resolve);
    if (local.local) {
      use_proxy = false;
      target = local.address;
    }
  }
  // When proxied, TCP goes to the proxy and the original address travels only inside the
  // handshake.
  if (use_proxy) target = core::JoinHostPort(proxy.Host, proxy.Port);

  auto connect_ctx = ctx.WithTimeout(kServerConnectTimeout);
  auto tcp = core::DialTcp(connect_ctx, target);
  connect_ctx.Cancel();
  if (!tcp) return ctx.Err() ? ctx.Err() : tcp.error();
  setKeepAlive(**tcp);
  std::unique_ptr<core::Conn> conn = std::move(*tcp);
  if (!use_proxy) return conn;
  return proxyHandshake(ctx, std::move(conn), address, proxy);
}

}  // namespace velmor::dial
