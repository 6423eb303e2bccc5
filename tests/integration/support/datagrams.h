// Packets across the virtual LAN without helper programs: UDP sockets opened inside a node's
// namespace, a packet socket that sees what the agent writes to its adapter, and a raw socket
// that puts a hand-made IPv4 packet on the adapter as if an application had sent it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "netns.h"

namespace velmor::integration {

struct Datagram {
  std::string source;       // dotted IPv4 address
  std::string destination;  // dotted; only known to a Capture
  std::uint16_t port = 0;   // the destination port; only known to a Capture
  std::string payload;
};

// A UDP socket bound to 0.0.0.0:port in a namespace.
class UdpListener {
 public:
  static core::Result<UdpListener> Open(const Namespace& ns, std::uint16_t port);
  // Everything that arrives until done(received) holds or guard passes.
  std::vector<Datagram> receive(const std::function<bool(const std::vector<Datagram>&)>& done,
                                std::chrono::milliseconds guard);

 private:
  core::UniqueFd fd_;
};

// IPv4 packets the kernel of a namespace receives on one interface, as they were written to it
// (for the adapter: by the agent), before any filtering by the IP layer.
class Capture {
 public:
  static core::Result<Capture> Open(const Namespace& ns, const std::string& interface);
  // The UDP datagrams among them, until done(received) holds or guard passes.
  std::vector<Datagram> receive(const std::function<bool(const std::vector<Datagram>&)>& done,
                                std::chrono::milliseconds guard);

 private:
  core::UniqueFd fd_;
};

// One UDP datagram from ns to destination:port, broadcast allowed.
core::Error sendUdp(const Namespace& ns, const std::string& destination, std::uint16_t port,
                    const std::string& payload);

// One IPv4/UDP packet with any source address, put on interface of ns through a raw socket.
core::Error sendForged(const Namespace& ns, const std::string& interface, const std::string& source,
                       const std::string& destination, std::uint16_t port,
                       const std::string& payload);

}  // namespace velmor::integration
