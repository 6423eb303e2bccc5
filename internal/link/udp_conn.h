// UDP packet socket behind PacketConn. On Linux a batch to one peer leaves in one segmented send
// and datagrams that the kernel joined are read together (UDP GSO and GRO); on Windows the socket
// sends and reads one datagram per call, behind the same interface.
#pragma once

#include <memory>
#include <string_view>

#include "link/packet_conn.h"

namespace velmor::link {

// Binds a UDP socket to a numeric "host:port" ("0.0.0.0:0", "[::]:0", "127.0.0.1:4433").
core::Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view address);

}  // namespace velmor::link
