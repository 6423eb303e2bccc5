/*
 * Checks the discovery datagram: EncodeDiscovery writes "VMR1" then a 32-byte token, and
 * DiscoveryToken takes the token back only from a datagram of exactly that form.
 */
#include "protocol/discovery.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::protocol {
namespace {

core::Bytes Token(std::size_t n) {
  core::Bytes b(n);
  // Bytes run 0xC0, 0xC1 and on, so a moved or dropped byte changes the comparison; at 64 bytes
  // the last is 0xFF, with no wrap.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0xC0 + i);
  return b;
}

TEST(DiscoveryTest, TheDatagramIsTheMagicThenTheToken) {
  const core::Bytes token = Token(32);
  const auto datagram = EncodeDiscovery(token);
  ASSERT_TRUE(datagram);
  // A 32-byte token gives a 36-byte datagram: the 4 magic bytes, then the token.
  EXPECT_EQ(core::Bytes(datagram->begin(), datagram->end()),
            core::concat({core::as_bytes("VMR1"), token}));
  const auto back = DiscoveryToken(*datagram);
  ASSERT_TRUE(back);
  EXPECT_EQ(core::Bytes(back->begin(), back->end()), token);
}

TEST(DiscoveryTest, OnlyA32ByteTokenIsSent) {
  // Sizes just under, just over, and well away from 32 are all refused.
  for (std::size_t size : {0, 1, 16, 31, 33, 64})
    EXPECT_FALSE(EncodeDiscovery(Token(size))) << size << " bytes";
}

TEST(DiscoveryTest, ReadsOnlyWholeDatagramsWithTheMagic) {
  struct Case {
    std::string name;
    core::Bytes datagram;
  };
  const core::Bytes token = Token(32);
  // Each case differs from a good datagram in one way: length, the magic's bytes or case, or the
  // order of its parts.
  const Case cases[] = {
      {"empty", {}},
      {"magic alone", core::to_bytes("VMR1")},
      {"one byte short", core::concat({core::as_bytes("VMR1"), core::ByteView(token).first(31)})},
      {"one byte long", core::concat({core::as_bytes("VMR1"), token, core::Bytes{0}})},
      {"other magic", core::concat({core::as_bytes("VMR2"), token})},
      {"lower-case magic", core::concat({core::as_bytes("vmr1"), token})},
      {"token before magic", core::concat({token, core::as_bytes("VMR1")})},
  };
  for (const auto& c : cases) EXPECT_FALSE(DiscoveryToken(c.datagram)) << c.name;
}

}  // namespace
}  // namespace velmor::protocol
