/*
 * Checks GRE datagram framing with no socket: greEncode puts a 12-byte header before the payload,
 * and greCheck accepts a datagram only for the socket's own mode and destination port, within that
 * mode's payload limit, and returns the payload and source port.
 */
#include "link/gre_datagram.h"

#include <gtest/gtest.h>

namespace velmor::link {
namespace {

// Payload of n bytes, each 0xAB.
core::Bytes payload(std::size_t n) { return core::Bytes(n, 0xAB); }

TEST(GreDatagram, EncodesHeaderThenPayload) {
  auto d = greEncode(GreMode::link, 0xC001, 0x1234, core::as_bytes("hi"));
  // Traced: bytes 0 and 1 are flags and version (zero), bytes 2 and 3 the protocol type, bytes 4
  // to 7 the mode tag, bytes 8 and 9 the source port 0xC001, bytes 10 and 11 the destination port
  // 0x1234, then the payload.
  core::Bytes want = {0, 0, 0x88, 0xB5, 'V', 'M', 'R', 'G', 0xC0, 0x01, 0x12, 0x34, 'h', 'i'};
  EXPECT_EQ(d, want);
  auto data = greEncode(GreMode::data, 1, 2, {});
  EXPECT_EQ(std::string(data.begin() + 4, data.begin() + 8), "VMRD");
  EXPECT_EQ(data.size(), kGreHeaderSize);
}

struct CheckCase {
  const char* name;
  GreMode socket_mode;
  core::Bytes datagram;
  std::optional<std::size_t> payload_size;  // nullopt: ignored
};

// A copy with one header byte replaced, to corrupt a single field.
core::Bytes withByte(core::Bytes d, std::size_t at, std::uint8_t v) {
  d[at] = v;
  return d;
}

TEST(GreDatagram, CheckAcceptsOnlyItsOwnModeAndPort) {
  const std::uint16_t own = 50000;
  auto link = [&](std::size_t n) { return greEncode(GreMode::link, 40000, own, payload(n)); };
  auto data = [&](std::size_t n) { return greEncode(GreMode::data, 40000, own, payload(n)); };
  std::vector<CheckCase> cases = {
      {"link datagram at a link socket", GreMode::link, link(100), 100},
      {"data datagram at a link socket", GreMode::link, data(100), std::nullopt},
      {"link datagram at a data socket", GreMode::data, link(100), std::nullopt},
      {"another port of this computer", GreMode::link,
       greEncode(GreMode::link, 40000, own + 1, payload(10)), std::nullopt},
      {"empty payload (12 bytes)", GreMode::link, link(0), std::nullopt},
      {"13 bytes carry one payload byte", GreMode::link, link(1), 1},
      {"largest link payload", GreMode::link, link(1400), 1400},
      {"link payload one too long", GreMode::link, link(1401), std::nullopt},
      {"largest data payload", GreMode::data, data(1500), 1500},
      {"data payload one too long", GreMode::data, data(1501), std::nullopt},
      {"flags set", GreMode::link, withByte(link(10), 0, 0x80), std::nullopt},
      {"version set", GreMode::link, withByte(link(10), 1, 0x01), std::nullopt},
      {"other protocol type", GreMode::link, withByte(link(10), 3, 0x00), std::nullopt},
      {"source port zero", GreMode::link, greEncode(GreMode::link, 0, own, payload(10)),
       std::nullopt},
      {"short header", GreMode::link, core::Bytes(5, 0), std::nullopt},
  };
  for (auto& c : cases) {
    auto got = greCheck(c.socket_mode, own, c.datagram);
    // ASSERT stops a wrong acceptance here, before *c.payload_size would be read from an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.payload_size.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->payload.size(), *c.payload_size) << c.name;
      EXPECT_EQ(got->src_port, 40000) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmor::link
