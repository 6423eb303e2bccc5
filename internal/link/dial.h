// Dial: the QUIC carriers to the coordination server, over UDP ("udp") or over GRE ("gre").
#pragma once

#include <memory>
#include <string_view>

#include "core/conn.h"
#include "core/context.h"
#include "link/packet_conn.h"
#include "link/tls_config.h"

namespace velmor::link {

// Opens the packet socket for the carrier, runs the QUIC handshake with a copy of config that
// offers exactly the protocol "velmor-link/1", and opens the one bidirectional stream, all
// bounded by ctx. Resolution, socket, handshake and stream errors are returned unchanged (the
// check of config among them).
core::Result<std::unique_ptr<core::Conn>> Dial(const core::Context& ctx, std::string_view carrier,
                                               std::string_view address, const TlsConfig& config);

// The same over a packet socket the caller opened; the socket is closed on failure, and by the
// returned connection's Close after the QUIC endpoint.
core::Result<std::unique_ptr<core::Conn>> DialOver(const core::Context& ctx,
                                                   std::unique_ptr<PacketConn> socket,
                                                   const UdpAddr& remote, const TlsConfig& config);

}  // namespace velmor::link
