// UDP packet socket behind PacketConn.
#pragma once

#include <memory>
#include <string_view>

#include "link/packet_conn.h"

namespace velmor::link {

// Binds a UDP socket to a numeric "host:port" ("0.0.0.0:0", "[::]:0", "127.0.0.1:4433").
core::Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view address);

}  // namespace velmor::link
