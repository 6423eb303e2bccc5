// The address tests of direct paths; pure functions over parsed addresses.
#include "peer/local_networks.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/net.h"

namespace velmor::peer {
namespace {

core::Error invalidEndpoint() {
  return core::Error::New(std::string(kErrInvalidDiscoveryEndpoint));
}

// A decimal port from 1 to 65535 in at most five digits, as endpoints are written (zeros in
// front of a port make it longer and are refused here, unlike in the other addresses).
std::optional<std::uint16_t> decimalPort(std::string_view text) {
  // The port is parsed before its length is checked, so "08080" parses but is refused for having
  // more than five characters; port 0 is refused as well.
  auto port = core::ParsePort(text);
  if (text.size() > 5 || !port || *port == 0) return std::nullopt;
  return *port;
}

bool contains(const LocalNetwork& net, const IPv4Bytes& ip) {
  for (int i = 0; i < 4; ++i)
    if ((net.address[i] & net.mask[i]) != (ip[i] & net.mask[i])) return false;
  return true;
}

bool isNetworkOrBroadcast(const LocalNetwork& net, const IPv4Bytes& ip) {
  bool allZero = true, allOne = true;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t host = ip[i] & static_cast<std::uint8_t>(~net.mask[i]);
    const std::uint8_t hostMask = static_cast<std::uint8_t>(~net.mask[i]);
    if (host != 0) allZero = false;
    if (host != hostMask) allOne = false;
  }
  return allZero || allOne;
}

}  // namespace

bool isPrivateIPv4(const IPv4Bytes& ip) {
  // The mask 0xF0 on the second byte covers 16 to 31. Example: 172.20.x.x gives 0x14 & 0xF0 = 16,
  // so it is private; 172.32.x.x gives 32, so it is not.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool isGlobalUnicast(const IPv4Bytes& ip) {
  if (ip == IPv4Bytes{0, 0, 0, 0} || ip == IPv4Bytes{255, 255, 255, 255}) return false;
  if (ip[0] == 127 || (ip[0] >= 224 && ip[0] <= 239)) return false;
  return !(ip[0] == 169 && ip[1] == 254);
}

bool isVirtualIPv4(const IPv4Bytes& ip) { return ip[0] == 10 && ip[1] == 204; }

bool isOwnAdapterName(std::string_view name) {
  std::string lower(name);
  // Casting to unsigned char keeps tolower defined for bytes above 127; the name matches wherever
  // the lowercase text appears in it.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("velmor") != std::string::npos;
}

std::optional<IPv4Bytes> ipv4Bytes(const link::UdpAddr& addr) {
  auto v4 = addr.ipv4();
  if (!v4) return std::nullopt;
  IPv4Bytes out{};
  std::memcpy(out.data(), &*v4, 4);
  return out;
}

core::Result<link::UdpAddr> numericEndpoint(std::string_view text) {
  auto hp = core::SplitHostPort(text);
  if (!hp) return hp.error();
  const auto ip = core::ParseIPv4OrMapped(hp->host);
  const auto port = decimalPort(hp->port);
  // A host that is not a numeric IPv4 address, or a bad port, fails with the discovery error; only
  // a failed split passes on its own error.
  if (!ip || !port) return invalidEndpoint();
  in_addr v4{};
  std::memcpy(&v4, ip->data(), 4);
  return link::UdpAddr::V4(v4, *port);
}

std::optional<link::UdpAddr> lanAddress(std::string_view text,
                                        const std::vector<LocalNetwork>& networks) {
  auto hp = core::SplitHostPort(text);
  if (!hp) return std::nullopt;
  const auto ip = core::ParseIPv4OrMapped(hp->host);
  if (!ip || !isPrivateIPv4(*ip)) return std::nullopt;
  // The text is rebuilt from the parsed bytes, so an IPv4-mapped host becomes plain IPv4; the port
  // still goes through numericEndpoint's checks.
  auto addr = numericEndpoint(core::IPv4Text(*ip) + ":" + hp->port);
  if (!addr) return std::nullopt;
  for (const auto& net : networks) {
    if (!contains(net, *ip)) continue;
    // A network that contains the address but fails this test does not end the search; a later
    // network may still accept it.
    if (net.address == *ip || isNetworkOrBroadcast(net, *ip)) continue;
    return *addr;
  }
  return std::nullopt;
}

}  // namespace velmor::peer
