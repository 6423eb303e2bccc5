// The in-memory adapter with its far end outside the process, so that a test program can play
// the computer behind an agent that has no adapter driver (Wine): a loopback UDP socket on which
// each datagram is one IPv4 packet. Datagrams that arrive at Listen from Peer are the packets the
// computer sends into the virtual network; every packet the engine hands to the computer goes to
// Peer as one datagram. Datagrams from any other address are ignored.
//
// How an agent comes to use it: the Windows form of openPersistent takes it when adapter.json
// holds a "Memory" object, {"Memory":{"Listen":"127.0.0.1:P","Peer":"127.0.0.1:Q"}}, and neither
// GUID nor Instance. The installer never writes that object and a record that names a real
// adapter can never carry it (checkRecord refuses the mix), so a normal install cannot fall into
// it; only someone who writes the protected record by hand can. Both ends must be 127.0.0.0/8
// addresses with a port other than 0, so the packets never leave the computer.
#pragma once

#include <memory>

#include "core/result.h"
#include "tunnel/adapter_record.h"
#include "tunnel/packet_device.h"

namespace velmor::tunnel {

// Both ends are loopback IPv4 addresses with a port; otherwise "invalid memory link".
core::Error checkMemoryLink(const MemoryLinkRecord& link);

// Binds Listen and starts the two tasks that carry packets between the socket and the device;
// Close (or the device's end) stops them and closes the socket.
core::Result<std::unique_ptr<PacketDevice>> openMemoryLink(const MemoryLinkRecord& link);

}  // namespace velmor::tunnel
