/*
 * Tests parsing of VPN addresses, masking and formatting of IPv4 networks, and detection of
 * interface addresses whose networks overlap the virtual subnet. parseVPNAddress accepts only
 * plain dotted-quad text, or its IPv4-mapped IPv6 form, for 10.<given second byte>.x.y with a last
 * byte that is neither 0 nor 255. Every refusal carries one message. checkSubnetCollision takes
 * the adapter's index, address and prefix plus a list of interface addresses. It names the first
 * overlapping address in list order, as written, with its prefix.
 */
#include "tunnel/subnet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/socket_api.h"

namespace velmor::tunnel {
namespace {

TEST(ParseVPNAddress, AcceptsOnlyUsableAddressesOfTheVirtualSubnet) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Refused besides other subnets: a last byte of 0 or 255, a leading zero, a prefix suffix, a
  // leading space, too few or too many parts, and host names.
  const Case cases[] = {
      {"10.204.0.1", true},     {"10.204.255.1", true},
      {"10.204.7.254", true},   {"::ffff:10.204.3.4", true},
      {"10.204.7.0", false},    {"10.204.7.255", false},
      {"10.205.1.1", false},    {"11.204.1.1", false},
      {"192.168.1.1", false},   {"", false},
      {"10.204.1", false},      {"10.204.1.1.1", false},
      {"10.204.1.1/16", false}, {" 10.204.1.1", false},
      {"fe80::1", false},       {"::ffff:10.205.3.4", false},
      {"localhost", false},     {"10.204.01.1", false},
  };
  for (const auto& c : cases) {
    auto r = parseVPNAddress(c.text, kVirtualSecondByte);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "invalid VPN address") << c.text;
    }
  }
}

TEST(ParseVPNAddress, UsesTheGivenSecondByte) {
  EXPECT_TRUE(parseVPNAddress("10.9.1.1", 9).ok());
  EXPECT_FALSE(parseVPNAddress("10.204.1.1", 9).ok());
}

TEST(Subnet, MasksAndFormats) {
  // Prefix 0 masks everything away, and 32 keeps the whole address.
  EXPECT_EQ(ipv4Text(maskAddress({10, 204, 7, 9}, 16)), "10.204.0.0");
  EXPECT_EQ(ipv4Text(maskAddress({10, 204, 7, 9}, 0)), "0.0.0.0");
  EXPECT_EQ(ipv4Text(maskAddress({10, 204, 7, 9}, 32)), "10.204.7.9");
  EXPECT_EQ(maskText(16), "255.255.0.0");
  EXPECT_EQ(maskText(24), "255.255.255.0");
}

InterfaceAddress v4(int index, const char* text, int prefix) {
  InterfaceAddress a;
  a.index = index;
  a.family = AF_INET;
  ::inet_pton(AF_INET, text, a.bytes.data());
  a.prefixLength = prefix;
  return a;
}

InterfaceAddress v6(int index, const char* text, int prefix) {
  InterfaceAddress a;
  a.index = index;
  a.family = AF_INET6;
  ::inet_pton(AF_INET6, text, a.bytes.data());
  a.prefixLength = prefix;
  return a;
}

TEST(SubnetCollision, RefusesNetworksThatOverlapTheVirtualOne) {
  constexpr int kAdapter = 7;
  const std::string kPrefix = "Подсеть VPN пересекается с существующим адресом ";
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::string want;  // empty: no collision
  };
  const Case cases[] = {
      {"lan inside the virtual subnet", {v4(2, "10.204.3.9", 24)}, kPrefix + "10.204.3.9/24"},
      {"wide network containing it", {v4(2, "10.0.0.5", 8)}, kPrefix + "10.0.0.5/8"},
      {"default-route sized network", {v4(3, "192.168.1.2", 0)}, kPrefix + "192.168.1.2/0"},
      {"host address inside", {v4(2, "10.204.200.1", 32)}, kPrefix + "10.204.200.1/32"},
      {"ordinary lan", {v4(2, "192.168.1.5", 24), v4(1, "127.0.0.1", 8)}, ""},
      {"neighbouring 10 network", {v4(2, "10.205.0.1", 16), v4(2, "10.0.0.1", 9)}, ""},
      {"the adapter's own address", {v4(kAdapter, "10.204.9.9", 16)}, ""},
      {"ipv6 is not compared", {v6(2, "fd00::1", 8), v6(2, "::", 0)}, ""},
      {"ipv4-mapped counts", {v6(2, "::ffff:10.204.3.9", 120)}, kPrefix + "10.204.3.9/24"},
      {"first offender named",
       {v4(2, "192.168.1.5", 24), v4(4, "10.0.0.5", 8), v4(5, "10.204.3.9", 24)},
       kPrefix + "10.0.0.5/8"},
  };
  for (const auto& c : cases) {
    auto err = checkSubnetCollision(kAdapter, {10, 204, 1, 2}, 16, c.addresses);
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmor::tunnel
