#include "desktop/connect_transport.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "desktop/dial_server.h"
#include "desktop/pinned_tls.h"
#include "link/dial.h"
#include "link/tls_conn.h"

namespace velmor::desktop {
namespace {

std::vector<std::string> carriersFor(const Options& options) {
  const std::string& p = options.Protocol;
  if (p == "tcp" || p == "udp" || p == "gre") return {p};
  if (options.Proxy.Enabled) return {"tcp"};
  return {"tcp", "udp", "gre"};
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The fatal error somewhere in e's chain, itself.
core::Error fatalIn(core::Error e) {
  for (; e; e = e.cause())
    if (e.kind() == core::ErrorKind::fatal) return e;
  return {};
}

core::Result<std::unique_ptr<core::Conn>> dialCarrier(const core::Context& ctx,
                                                      const std::string& carrier,
                                                      core::ByteView pin, const Options& options) {
  if (carrier == "tcp") {
    auto tcp = dialServer(ctx, options.Address, options.Proxy);
    if (!tcp) return tcp.error();
    auto tls = link::TlsConn::Client(ctx, std::move(*tcp), pinnedTLS(pin));
    if (!tls) return tls.error();
    return std::unique_ptr<core::Conn>(std::move(*tls));
  }
  return link::Dial(ctx, carrier, options.Address, pinnedTLS(pin));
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

core::Result<Transport> connectTransport(const core::Context& ctx, core::ByteView pin,
                                         const Options& options) {
  const std::string& p = options.Protocol;
  if (!p.empty() && p != "auto" && p != "tcp" && p != "udp" && p != "gre")
    return ErrUnknownProtocol();
  if (options.Proxy.Enabled && (p == "udp" || p == "gre")) return ErrProxyNeedsTcp();

  core::Error pending = ErrProtocolNotOffered();
  const auto& offered = options.ServerProtocols;
  for (const auto& carrier : carriersFor(options)) {
    if (!offered.empty() && std::find(offered.begin(), offered.end(), carrier) == offered.end())
      continue;
    auto carrier_ctx = ctx.WithTimeout(kCarrierTimeout);
    auto conn = dialCarrier(carrier_ctx, carrier, pin, options);
    carrier_ctx.Cancel();
    if (conn) return Transport{std::move(*conn), upper(carrier)};
    if (auto fatal = fatalIn(conn.error())) return fatal;
    if (auto e = ctx.Err()) return e;
    pending = core::Error::Wrap(upper(carrier), conn.error());
  }
  return pending;
}

}  // namespace velmor::desktop
