// The address tests of direct paths: which texts are endpoints, which are on this computer's
// networks, and which of the system's interfaces count as its networks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/net.h"
#include "peer/local_networks.h"

namespace velmor::peer {
namespace {

TEST(NumericEndpoint, OnlyNumericIPv4WithAPort) {
  struct Case {
    std::string text;
    std::string want;  // "" when refused with the discovery text
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:5000", "1.2.3.4:5000"},
      {"[::ffff:1.2.3.4]:5000", "1.2.3.4:5000"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:70000", ""},
      {"1.2.3.4:0", ""},
      {"1.2.3.4:+80", ""},
      {"1.2.3.4:08080", "1.2.3.4:8080"},
      {"1.2.3.4:000080", ""},  // longer than five digits
      {"example.com:5000", ""},
      {"[2001:db8::1]:5000", ""},
      {"1.2.3:5000", ""},
  };
  for (const auto& tc : cases) {
    auto got = numericEndpoint(tc.text);
    if (tc.want.empty()) {
      ASSERT_FALSE(got) << tc.text;
      EXPECT_EQ(got.error().text(), "invalid discovery endpoint") << tc.text;
      continue;
    }
    ASSERT_TRUE(got) << tc.text << ": " << got.error().text();
    EXPECT_EQ(got->String(), tc.want);
  }
  EXPECT_FALSE(numericEndpoint("no port"));
}

TEST(LanAddress, InsideTheNetworkButNotItsOwnNetworkOrBroadcastAddress) {
  const std::vector<LocalNetwork> nets = {{{192, 168, 1, 10}, {255, 255, 255, 0}},
                                          {{10, 1, 0, 5}, {255, 255, 0, 0}}};
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:5000", true},
      {"10.1.200.3:5000", true},
      {"192.168.1.10:5000", false},  // this computer's own address
      {"192.168.1.0:5000", false},
      {"192.168.1.255:5000", false},
      {"192.168.2.20:5000", false},
      {"8.8.8.8:5000", false},
      {"192.168.1.20:0", false},
      {"192.168.1.20", false},
      {"[::ffff:192.168.1.20]:5000", true},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(lanAddress(tc.text, nets).has_value(), tc.accepted) << tc.text;
  EXPECT_FALSE(lanAddress("192.168.1.20:5000", {}));
}

TEST(AddressClasses, PrivateGlobalAndVirtual) {
  EXPECT_TRUE(isPrivateIPv4({172, 31, 0, 1}));
  EXPECT_FALSE(isPrivateIPv4({172, 32, 0, 1}));
  EXPECT_FALSE(isPrivateIPv4({8, 8, 8, 8}));
  EXPECT_TRUE(isGlobalUnicast({8, 8, 8, 8}));
  EXPECT_TRUE(isGlobalUnicast({192, 168, 0, 1}));
  for (IPv4Bytes ip : {IPv4Bytes{127, 0, 0, 1}, IPv4Bytes{0, 0, 0, 0}, IPv4Bytes{169, 254, 1, 1},
                       IPv4Bytes{224, 0, 0, 1}, IPv4Bytes{255, 255, 255, 255}})
    EXPECT_FALSE(isGlobalUnicast(ip));
  EXPECT_TRUE(isVirtualIPv4({10, 204, 3, 7}));
}

TEST(OwnAdapter, AnyNameWithTheProductsNameInAnyCase) {
  struct Case {
    const char* name;
    bool own;
  } cases[] = {
      {"velmor0", true}, {"Velmor", true},      {"VELMOR VPN", true}, {"my-velmor-tap", true},
      {"eth0", false},   {"Ethernet 2", false}, {"velmo", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnAdapterName(c.name), c.own) << c.name;
}

// Whatever interfaces this machine has, none of their networks may be loopback, public, or the
// virtual block.
TEST(LocalNetworks, OnlyPrivateNetworksOutsideTheVirtualBlock) {
  for (const auto& net : localNetworks()) {
    EXPECT_TRUE(isPrivateIPv4(net.address));
    EXPECT_FALSE(isVirtualIPv4(net.address));
    // A prefix's mask: ones from the top, then only zeros, so the host bits count up to 2^k-1.
    const std::uint32_t host = ~core::get_be32(net.mask.data());
    EXPECT_EQ(host & (host + 1), 0u) << core::IPv4Text(net.mask);
  }
}

}  // namespace
}  // namespace velmor::peer
