// The virtual subnet and its neighbours: which addresses the adapter may take, and whether the
// virtual network would collide with a network the computer already reaches through another
// interface (taking such an address would silently steal that network's traffic).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "protocol/ipv4.h"

namespace velmor::tunnel {

using protocol::IPv4Address;

inline constexpr int kVirtualPrefixLength = 16;
inline constexpr int kVirtualSecondByte = 204;

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  int index = 0;
  int family = 0;                        // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for AF_INET
  int prefixLength = 0;
  std::uint32_t flags = 0;  // IFA_F_* on Linux; unused on Windows
};

// Accepts dotted IPv4 text (or its IPv4-mapped IPv6 form) of 10.<secondByte>.x.y with y neither
// 0 nor 255; anything else is "invalid VPN address".
core::Result<IPv4Address> parseVPNAddress(std::string_view text, int secondByte);

IPv4Address maskAddress(const IPv4Address& address, int prefixLength);
bool prefixContains(const IPv4Address& network, int prefixLength, const IPv4Address& address);
std::string ipv4Text(const IPv4Address& address);
// 255.255.0.0 for 16.
std::string maskText(int prefixLength);

// Fails with "Подсеть VPN пересекается с существующим адресом %s" (the address in CIDR text) for
// the first IPv4 address of another interface whose network contains `requested` or that lies
// inside the virtual network. IPv6 addresses are not compared.
core::Error checkSubnetCollision(int adapterIndex, const IPv4Address& requested, int prefixLength,
                                 const std::vector<InterfaceAddress>& addresses);

}  // namespace velmor::tunnel
