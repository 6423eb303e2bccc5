// This computer's private IPv4 networks and the address tests of direct paths: which announced
// or observed addresses may be used to reach a peer without the server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net.h"
#include "core/result.h"
#include "link/packet_conn.h"

namespace velmor::peer {

inline constexpr std::string_view kErrInvalidDiscoveryEndpoint = "invalid discovery endpoint";

using core::IPv4Bytes;

// One network this computer sits on: its own address there and the network's mask.
struct LocalNetwork {
  IPv4Bytes address{};
  IPv4Bytes mask{};

  bool operator==(const LocalNetwork&) const = default;
};

// The private IPv4 networks of the interfaces that are up, not loopback and not our own adapter,
// in interface order, then address order. Never the virtual block 10.204.0.0/16. Linux lists
// them with getifaddrs, Windows with the IP helper's GetAdaptersAddresses.
std::vector<LocalNetwork> localNetworks();

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isPrivateIPv4(const IPv4Bytes& ip);
// Any unicast address but the unspecified, loopback, link-local and broadcast ones (private
// addresses included).
bool isGlobalUnicast(const IPv4Bytes& ip);
// An address of the virtual block 10.204.0.0/16.
bool isVirtualIPv4(const IPv4Bytes& ip);
// Whether an interface of this name is our own virtual adapter, which carries the product's name
// in whatever letter case (on Windows the name is the one the user sees, the friendly name).
bool isOwnAdapterName(std::string_view name);

// A numeric IPv4 address (or its IPv4-mapped form) with a decimal port from 1 to 65535; host
// names are never resolved. Fails with "invalid discovery endpoint" or the splitting error.
core::Result<link::UdpAddr> numericEndpoint(std::string_view text);

// The LAN address test: a private IPv4 address with a port, inside one of the networks, and
// neither this computer's own address there nor the network's network or broadcast address.
std::optional<link::UdpAddr> lanAddress(std::string_view text,
                                        const std::vector<LocalNetwork>& networks);

// The IPv4 bytes of an address, when it is IPv4.
std::optional<IPv4Bytes> ipv4Bytes(const link::UdpAddr& addr);

}  // namespace velmor::peer
