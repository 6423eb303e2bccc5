/*
 * Checks IPv4 on made-up packets. It reads the source and destination of well-formed packets, with
 * or without options, and refuses short, non-IPv4 and inconsistent ones, distinguishing invalid
 * IPv4 from invalid IPv4 length by the error's identity and text.
 */
#include "protocol/ipv4.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor::protocol {
namespace {

// An IPv4 packet of `size` bytes from 10.204.0.1 to 10.204.0.2 whose header is `header_words`
// 32-bit words and whose total-length field says `total`.
core::Bytes Packet(std::size_t size, std::uint8_t header_words, std::uint16_t total) {
  // At least 20 bytes are allocated so every header field can be written. The resize below then
  // cuts to size, so Packet(19, 5, 19) loses the last address byte.
  core::Bytes p(std::max<std::size_t>(size, 20));
  // Version 4 in the high four bits and the header length in 32-bit words in the low four.
  p[0] = static_cast<std::uint8_t>(0x40 | header_words);
  // The total-length field sits at offset 2, big-endian.
  core::put_be16(&p[2], total);
  const std::uint8_t addrs[] = {10, 204, 0, 1, 10, 204, 0, 2};
  // Source at offset 12, destination at offset 16.
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  p.resize(size);
  return p;
}

TEST(IPv4, ReadsSourceAndDestination) {
  // 20 bytes is the smallest packet; in each case the total-length field equals the real size.
  for (std::size_t size : {20u, 21u, 84u, 1360u}) {
    SCOPED_TRACE(size);
    auto a = IPv4(Packet(size, 5, static_cast<std::uint16_t>(size)));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->source, (IPv4Address{10, 204, 0, 1}));
    EXPECT_EQ(a->destination, (IPv4Address{10, 204, 0, 2}));
  }
}

TEST(IPv4, AcceptsHeaderWithOptions) {
  // 15 words is a 60-byte header, filling the whole 60-byte packet.
  auto a = IPv4(Packet(60, 15, 60));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->destination, (IPv4Address{10, 204, 0, 2}));
}

struct Refusal {
  const char* name;
  core::Bytes packet;
  const core::Error& want;
  const char* text;
};

core::Bytes IPv6Packet() {
  core::Bytes p(60);
  // Version 6 in the high four bits, so the version check refuses it.
  p[0] = 0x60;
  return p;
}

// A wrong size or version is invalid IPv4; lengths that disagree with the bytes are invalid IPv4
// length. Totals of 21 and 19 on 20 bytes are both refused, so the field must match the size
// exactly. Header lengths below 5 words (20 bytes) or past the packet, as 15 words (60 bytes) on
// 40, fail the same way.
TEST(IPv4, RefusesWhatIsNotAWholeIPv4Packet) {
  const Refusal cases[] = {
      {"empty", {}, ErrInvalidIPv4(), "invalid IPv4"},
      {"19 bytes", Packet(19, 5, 19), ErrInvalidIPv4(), "invalid IPv4"},
      {"IPv6", IPv6Packet(), ErrInvalidIPv4(), "invalid IPv4"},
      {"version 0",
       [] {
         auto p = Packet(20, 5, 20);
         // The high four bits become 0 while the header length stays 5.
         p[0] = 0x05;
         return p;
       }(),
       ErrInvalidIPv4(), "invalid IPv4"},
      {"total length 21 on 20 bytes", Packet(20, 5, 21), ErrInvalidIPv4Length(),
       "invalid IPv4 length"},
      {"total length 19 on 20 bytes", Packet(20, 5, 19), ErrInvalidIPv4Length(),
       "invalid IPv4 length"},
      {"total length 0", Packet(40, 5, 0), ErrInvalidIPv4Length(), "invalid IPv4 length"},
      {"header length 4 words", Packet(20, 4, 20), ErrInvalidIPv4Length(), "invalid IPv4 length"},
      {"header length 0 words", Packet(20, 0, 20), ErrInvalidIPv4Length(), "invalid IPv4 length"},
      {"header longer than packet", Packet(40, 15, 40), ErrInvalidIPv4Length(),
       "invalid IPv4 length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = IPv4(c.packet);
    ASSERT_FALSE(a);
    // is compares the error with the expected one itself; the text is then checked on its own.
    EXPECT_TRUE(a.error().is(c.want));
    EXPECT_EQ(a.error().text(), c.text);
  }
}

}  // namespace
}  // namespace velmor::protocol
