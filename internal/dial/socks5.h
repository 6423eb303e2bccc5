// The SOCKS5 handshake (RFC 1928, with the username/password method of RFC 1929).
#pragma once

#include <string_view>

#include "core/conn.h"
#include "dial/proxy_settings.h"

namespace velmor::dial {

// Asks the SOCKS5 proxy on conn to connect to address ("host:port"); host names are resolved
// by the proxy. Credentials are used when Username or Password is set.
core::Error socksConnect(core::Conn& conn, std::string_view address, const ProxySettings& proxy);

}  // namespace velmor::dial
