// How a download reaches the update host: the same decision as the server dial. Directly when
// the user's proxy is off; through it when it is on, except that with the local bypass a host
// whose every address is local is reached directly at the address that decision picked.
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "dial/dial_server.h"
#include "dial/proxy_settings.h"

namespace velmor::updater {

// What the decision came to for one host:port.
struct Route {
  std::string proxy;      // curl's proxy address ("http://h:p", "socks5h://h:p"); empty: direct
  std::string connectTo;  // curl's connect-to rule for a bypassed local host; empty: none
};

// The proxy settings are checked first (their errors come back unchanged); address is the
// host:port the request goes to.
core::Result<Route> decideRoute(const core::Context& ctx, const dial::ProxySettings& proxy,
                                const std::string& address, const dial::HostResolver& resolve);

// Sets the route and the proxy's credentials on a handle; environment proxies never apply.
core::Error applyRoute(CURL* easy, const Route& r, const dial::ProxySettings& proxy,
                       curl_slist*& connectTo);

}  // namespace velmor::updater
