/*
 * Chooses and opens the transport to one server. The protocol setting and proxy state give an
 * ordered list of carriers. Carriers missing from the server's protocol list are skipped, and each
 * remaining one is dialed under its own timeout until one connects. TCP is dialed through
 * dialServer with the proxy settings and wrapped in a pinned TLS client. UDP and GRE go through
 * link::Dial with the carrier's name and the same pinned TLS configuration.
 */
#include "desktop/connect_transport.h"

#include <algorithm>
#include <vector>

#include "dial/dial_server.h"
#include "dial/pinned_tls.h"
#include "link/dial.h"
#include "link/tls_conn.h"

namespace velmor::desktop {
namespace {

using protocol::Carrier;

// A named carrier is returned alone even when the proxy is on; connectTransport rejects a non-TCP
// choice with a proxy before this is called.
std::vector<Carrier> carriersFor(const Options& options, const CarrierChoice& choice) {
  if (choice.only) return {*choice.only};
  if (options.Proxy.Enabled) return {Carrier::tcp};
  return {Carrier::tcp, Carrier::udp, Carrier::gre};
}

// The fatal error somewhere in e's chain, itself.
core::Error fatalIn(core::Error e) {
  // Walks the cause() links until the error is empty. When none is fatal it returns an empty
  // Error, which callers test as false.
  for (; e; e = e.cause())
    if (e.kind() == core::ErrorKind::fatal) return e;
  return {};
}

core::Result<std::unique_ptr<core::Conn>> dialCarrier(const core::Context& ctx, Carrier carrier,
                                                      core::ByteView pin, const Options& options) {
  // Only the TCP path receives options.Proxy; the other carriers are dialed without it, which is
  // why a proxy limits the list to TCP.
  if (carrier == Carrier::tcp) {
    auto tcp = dial::dialServer(ctx, options.Address, options.Proxy);
    if (!tcp) return tcp.error();
    auto tls = link::TlsConn::Client(ctx, std::move(*tcp), dial::pinnedTLS(pin));
    if (!tls) return tls.error();
    return std::unique_ptr<core::Conn>(std::move(*tls));
  }
  return link::Dial(ctx, protocol::CarrierName(carrier), options.Address, dial::pinnedTLS(pin));
}

}  // namespace

const core::Error& ErrUnknownProtocol() {
  static const core::Error e = core::Error::New("Неизвестный протокол подключения");
  return e;
}

const core::Error& ErrProxyNeedsTcp() {
  static const core::Error e = core::Error::New("Прокси доступен только в режимах TCP/UDP и TCP");
  return e;
}

const core::Error& ErrProtocolNotOffered() {
  static const core::Error e = core::Error::New("Сервер не поддерживает выбранный протокол");
  return e;
}

// An empty setting or "auto" yields a choice with no `only`, so every carrier is allowed.
core::Result<CarrierChoice> readProtocolSetting(std::string_view setting) {
  if (setting.empty() || setting == "auto") return CarrierChoice{};
  if (auto c = protocol::ReadCarrier(setting)) return CarrierChoice{*c};
  return ErrUnknownProtocol();
}

bool offersCarrier(const std::vector<std::string>& protocols, Carrier c) {
  // Each entry goes through ReadCarrier, so an entry it cannot read simply never matches.
  return std::any_of(protocols.begin(), protocols.end(),
                     [c](const std::string& p) { return protocol::ReadCarrier(p) == c; });
}

core::Result<ServerConnection> connectTransport(const core::Context& ctx, core::ByteView pin,
                                                const Options& options) {
  auto choice = readProtocolSetting(options.Protocol);
  if (!choice) return choice.error();
  return connectTransport(ctx, pin, options, *choice);
}

core::Result<ServerConnection> connectTransport(const core::Context& ctx, core::ByteView pin,
                                                const Options& options,
                                                const CarrierChoice& choice) {
  // This is checked before anything is dialed, so a proxy with "udp" or "gre" fails without
  // network traffic.
  if (options.Proxy.Enabled && choice.only && *choice.only != Carrier::tcp)
    return ErrProxyNeedsTcp();

  // Starts as "not offered" so that this is what is returned when every carrier is skipped.
  // Example: choice udp and offered {"tcp"} means the loop dials nothing.
  core::Error pending = ErrProtocolNotOffered();
  const auto& offered = options.ServerProtocols;
  for (const auto carrier : carriersFor(options, choice)) {
    // An empty list means the server's offer is unknown, and every carrier in the order is tried.
    if (!offered.empty() && !offersCarrier(offered, carrier)) continue;
    const std::string label(protocol::CarrierLabel(carrier));
    // Each attempt gets its own deadline inside ctx, so one stalled carrier cannot use up the time
    // of the next; it is cancelled as soon as the dial returns.
    auto carrier_ctx = ctx.WithTimeout(kCarrierTimeout);
    auto conn = dialCarrier(carrier_ctx, carrier, pin, options);
    carrier_ctx.Cancel();
    if (conn) return ServerConnection{std::move(*conn), carrier};
    if (auto fatal = fatalIn(conn.error())) return fatal;
    // Once the caller's context has ended, its error is returned instead of moving on to the next
    // carrier.
    if (auto e = ctx.Err()) return e;
    // Each failure overwrites the last, so only the final carrier's cause survives, as "GRE:
    // cause".
    pending = core::Error::Wrap(label, conn.error());
  }
  return pending;
}

}  // namespace velmor::desktop
