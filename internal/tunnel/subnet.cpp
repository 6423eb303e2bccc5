/*
 * Address arithmetic for the virtual subnet. Addresses become host-order 32-bit numbers that are
 * masked by a prefix length and compared. checkSubnetCollision applies this to the system's
 * interface list so that the adapter does not take a network that another interface already
 * reaches. IPv4-mapped IPv6 entries are treated as IPv4, with their prefix reduced by 96.
 */
#include "tunnel/subnet.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/bytes.h"
#include "core/net.h"
#include "core/socket_api.h"

namespace velmor::tunnel {

namespace {

constexpr int kMappedPrefixBits = 96;

std::uint32_t toHost(const IPv4Address& a) { return core::get_be32(a.data()); }

// Lengths at or below 0 and at or above 32 are clamped so the shift never reaches 32 bits, which
// would be undefined. For example, 16 gives 0xffffffff << 16 = 0xffff0000.
std::uint32_t maskBits(int prefixLength) {
  if (prefixLength <= 0) return 0;
  if (prefixLength >= 32) return 0xffffffffu;
  return ~std::uint32_t{0} << (32 - prefixLength);
}

IPv4Address fromHost(std::uint32_t v) {
  IPv4Address a{};
  core::put_be32(a.data(), v);
  return a;
}

// An interface address as IPv4 with its prefix, when it is one (also IPv4-mapped).
std::optional<std::pair<IPv4Address, int>> asIPv4(const InterfaceAddress& a) {
  IPv4Address v4{};
  if (a.family == AF_INET) {
    std::memcpy(v4.data(), a.bytes.data(), 4);
    return std::pair{v4, a.prefixLength};
  }
  if (a.family == AF_INET6 && core::IsIPv4Mapped(a.bytes)) {
    std::memcpy(v4.data(), a.bytes.data() + 12, 4);
    // A mapped prefix counts the 96 leading bits of the IPv6 form, so /120 becomes /24 and
    // anything shorter than /96 becomes 0.
    return std::pair{v4, std::max(0, a.prefixLength - kMappedPrefixBits)};
  }
  return std::nullopt;
}

}  // namespace

core::Result<IPv4Address> parseVPNAddress(std::string_view text, int secondByte) {
  auto a = core::ParseIPv4OrMapped(text);
  if (!a || (*a)[0] != 10 || (*a)[1] != secondByte || (*a)[3] == 0 || (*a)[3] == 255)
    return core::Error::New("invalid VPN address");
  return *a;
}

IPv4Address maskAddress(const IPv4Address& address, int prefixLength) {
  return fromHost(toHost(address) & maskBits(prefixLength));
}

bool prefixContains(const IPv4Address& network, int prefixLength, const IPv4Address& address) {
  auto m = maskBits(prefixLength);
  return (toHost(network) & m) == (toHost(address) & m);
}

std::string ipv4Text(const IPv4Address& a) { return core::IPv4Text(a); }

std::string maskText(int prefixLength) { return ipv4Text(fromHost(maskBits(prefixLength))); }

core::Error checkSubnetCollision(int adapterIndex, const IPv4Address& requested, int prefixLength,
                                 const std::vector<InterfaceAddress>& addresses) {
  const IPv4Address network = maskAddress(requested, prefixLength);
  for (const auto& a : addresses) {
    // The adapter's own addresses are skipped, so setting up again does not collide with the
    // address it set before.
    if (a.index == adapterIndex) continue;
    auto v4 = asIPv4(a);
    if (!v4) continue;
    auto [address, length] = *v4;
    if (prefixContains(address, length, requested) ||
        prefixContains(network, prefixLength, address))
      return core::Error::New("Подсеть VPN пересекается с существующим адресом " +
                              ipv4Text(address) + "/" + std::to_string(length));
  }
  return {};
}

}  // namespace velmor::tunnel
