// dialServer: a TCP connection to the server, directly or tunnelled through the user's HTTP
// CONNECT or SOCKS5 proxy, with the optional bypass for servers on local addresses. The updater
// uses the same decision for its downloads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.h"
#include "core/context.h"
#include "dial/proxy_settings.h"

namespace velmor::dial {

inline constexpr auto kServerConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kServerKeepAlive = std::chrono::seconds(20);
inline constexpr auto kProxyHandshakeTimeout = std::chrono::seconds(15);
inline constexpr auto kLocalLookupTimeout = std::chrono::seconds(3);

// Resolves a host name into numeric addresses (IPv4 and IPv6 together).
using HostResolver = std::function<core::Result<std::vector<std::string>>(const core::Context& ctx,
                                                                          std::string_view host)>;
// The system resolver.
HostResolver systemResolver();

core::Result<std::unique_ptr<core::Conn>> dialServer(const core::Context& ctx,
                                                     std::string_view address,
                                                     const ProxySettings& proxy,
                                                     const HostResolver& resolve = {});

// Private (10/8, 172.16/12, 192.168/16, fc00::/7), loopback (127/8, ::1) and link-local
// (169.254/16, fe80::/10) addresses; ip is numeric text.
bool localIP(std::string_view ip);

struct LocalTarget {
  bool local = false;
  std::string address;  // what to dial when local
};
// Whether the server at address is local: an IP literal by localIP, a name when every address
// it resolves to (within 3 s) is local; the target is then the first of them with the port.
LocalTarget localTarget(const core::Context& ctx, std::string_view address,
                        const HostResolver& resolve = {});

}  // namespace velmor::dial
