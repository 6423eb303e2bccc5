// The adapter's offloads without a device: checksums, cutting large TCP segments into packets,
// and joining in-order segments back into one write.
#include <gtest/gtest.h>

#include <random>

#include "packets.h"
#include "tunnel/offload.h"

namespace velmor::tunnel {
namespace {

using test::internetChecksum;

constexpr std::size_t kIp = 20;

// An IPv4 TCP packet from 10.204.0.1:1000 to 10.204.0.2:2000 with valid checksums.
core::Bytes tcpPacket(std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10,
                      std::uint16_t dport = 2000, std::size_t options = 0) {
  const std::size_t thl = 20 + options;
  core::Bytes p(kIp + thl + payload);
  for (std::size_t i = 0; i < payload; ++i)
    p[kIp + thl + i] = static_cast<std::uint8_t>(i * 7 + seq);
  p[0] = 0x45;
  core::put_be16(&p[2], static_cast<std::uint16_t>(p.size()));
  core::put_be16(&p[4], 77);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t src[4] = {10, 204, 0, 1}, dst[4] = {10, 204, 0, 2};
  std::copy(src, src + 4, &p[12]);
  std::copy(dst, dst + 4, &p[16]);
  core::put_be16(&p[10], internetChecksum(p.data(), kIp));
  std::uint8_t* tcp = &p[kIp];
  core::put_be16(tcp, 1000);
  core::put_be16(tcp + 2, dport);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  tcp[11] = 99;  // ack
  tcp[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  tcp[13] = flags;
  core::put_be16(tcp + 14, 512);
  for (std::size_t i = 0; i < options; ++i) tcp[20 + i] = 1;  // no-op options
  const std::uint32_t sum =
      checksumAdd({tcp, thl + payload}, pseudoHeaderSum(p.data(), 6, thl + payload));
  core::put_be16(tcp + 16, static_cast<std::uint16_t>(~checksumFold(sum)));
  return p;
}

bool checksumsHold(core::ByteView p) {
  if (internetChecksum(p.data(), kIp) != 0) return false;
  const std::size_t l4 = p.size() - kIp;
  return checksumFold(checksumAdd(p.subspan(kIp), pseudoHeaderSum(p.data(), 6, l4))) == 0xffff;
}

std::uint32_t seqOf(core::ByteView p) {
  return (std::uint32_t{p[24]} << 24) | (std::uint32_t{p[25]} << 16) | (std::uint32_t{p[26]} << 8) |
         p[27];
}

TEST(Checksum, MatchesTheTextbookSumForEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 300; ++n) {
    core::Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint16_t want = internetChecksum(data.data(), n);
    EXPECT_EQ(static_cast<std::uint16_t>(~checksumFold(checksumAdd(data))), want) << n;
  }
}

TEST(SplitFrame, ALargeSegmentBecomesPacketsWithTheirOwnHeadersAndChecksums) {
  struct Case {
    std::size_t payload;
    std::uint16_t mss;
    std::uint8_t flags;
    std::size_t options;
  };
  const std::vector<Case> cases = {{5000, 1320, 0x18, 0},
                                   {1320, 1320, 0x10, 12},
                                   {2641, 1320, 0x19, 12},
                                   {65000, 1320, 0x18, 0},
                                   {100, 1320, 0x18, 0}};
  for (const auto& tc : cases) {
    core::Bytes big = tcpPacket(1000, tc.payload, tc.flags, 2000, tc.options);
    virtioHeader h;
    h.gsoType = kGsoTcpV4;
    h.gsoSize = tc.mss;
    h.flags = kVirtioNeedsCsum;
    PacketBatch out;
    const std::size_t n = splitFrame(h, big, out);
    const std::size_t headers = kIp + 20 + tc.options;
    ASSERT_EQ(n, (tc.payload + tc.mss - 1) / tc.mss) << tc.payload;
    core::Bytes joined;
    for (std::size_t i = 0; i < n; ++i) {
      const auto p = out.packet(i);
      EXPECT_TRUE(checksumsHold(p)) << tc.payload << " piece " << i;
      EXPECT_EQ(core::get_be16(&p[2]), p.size());
      EXPECT_EQ(core::get_be16(&p[4]), 77 + i) << "each piece its own IP identification";
      EXPECT_EQ(seqOf(p), 1000 + i * tc.mss);
      const bool last = i + 1 == n;
      EXPECT_EQ(p[kIp + 13], last ? tc.flags : (tc.flags & ~0x09)) << "PSH and FIN on the last";
      EXPECT_LE(p.size(), headers + tc.mss);
      joined.insert(joined.end(), p.begin() + static_cast<long>(headers), p.end());
    }
    EXPECT_EQ(joined, core::Bytes(big.begin() + static_cast<long>(headers), big.end()));
  }
}

TEST(SplitFrame, APlainPacketGetsItsChecksumCompleted) {
  core::Bytes p = tcpPacket(5, 300);
  const core::Bytes whole = p;
  // The kernel leaves the pseudo-header sum in the field and the rest to us.
  core::put_be16(&p[kIp + 16], checksumFold(pseudoHeaderSum(p.data(), 6, p.size() - kIp)));
  virtioHeader h;
  h.flags = kVirtioNeedsCsum;
  h.csumStart = kIp;
  h.csumOffset = 16;
  PacketBatch out;
  ASSERT_EQ(splitFrame(h, p, out), 1u);
  EXPECT_EQ(core::Bytes(out.packet(0).begin(), out.packet(0).end()), whole);

  h.gsoType = 5;  // a kind of segment never asked for
  EXPECT_EQ(splitFrame(h, p, out), 0u);
  h.gsoType = kGsoTcpV4;
  h.gsoSize = 100;
  core::Bytes truncated(30, 0x45);
  EXPECT_EQ(splitFrame(h, truncated, out), 0u) << "a truncated header yields nothing";
}

std::vector<std::span<std::uint8_t>> spans(std::vector<core::Bytes>& packets) {
  std::vector<std::span<std::uint8_t>> out;
  for (auto& p : packets) out.emplace_back(p);
  return out;
}

TEST(Coalescing, OnlyInOrderSegmentsOfOneFlowRunTogether) {
  struct Case {
    std::string name;
    std::vector<core::Bytes> packets;
    std::vector<std::size_t> runs;  // the count of each run in order
  };
  core::Bytes badSum = tcpPacket(3000, 1000);
  badSum.back() ^= 0xff;
  const std::vector<Case> cases = {
      {"one flow in order", {tcpPacket(0, 1000), tcpPacket(1000, 1000), tcpPacket(2000, 500)}, {3}},
      {"a gap", {tcpPacket(0, 1000), tcpPacket(2000, 1000)}, {1, 1}},
      {"another port", {tcpPacket(0, 1000), tcpPacket(1000, 1000, 0x10, 2001)}, {1, 1}},
      {"a smaller one ends the run",
       {tcpPacket(0, 1000), tcpPacket(1000, 500), tcpPacket(1500, 500)},
       {2, 1}},
      {"a larger one does not join", {tcpPacket(0, 500), tcpPacket(500, 1000)}, {1, 1}},
      {"PSH ends the run", {tcpPacket(0, 1000, 0x18), tcpPacket(1000, 1000)}, {1, 1}},
      {"PSH on the last joins",
       {tcpPacket(0, 1000), tcpPacket(1000, 1000, 0x18), tcpPacket(2000, 1000)},
       {2, 1}},
      {"SYN, FIN or no payload run alone",
       {tcpPacket(0, 0, 0x02), tcpPacket(0, 1000, 0x11), tcpPacket(0, 0)},
       {1, 1, 1}},
      {"a broken checksum runs alone", {tcpPacket(2000, 1000), badSum}, {1, 1}},
      {"other options", {tcpPacket(0, 1000, 0x10, 2000, 12), tcpPacket(1000, 1000)}, {1, 1}},
      {"not TCP", {core::Bytes(40, 0x45)}, {1}},
  };
  for (auto tc : cases) {
    const auto runs = planCoalescing(spans(tc.packets));
    std::vector<std::size_t> counts;
    for (const auto& r : runs) counts.push_back(r.count);
    EXPECT_EQ(counts, tc.runs) << tc.name;
  }
  // 64 KiB at most in one run.
  std::vector<core::Bytes> many;
  for (std::uint32_t i = 0; i < 60; ++i) many.push_back(tcpPacket(i * 1300, 1300));
  for (const auto& r : planCoalescing(spans(many))) EXPECT_LE(r.count * 1300 + 40, 65535u);
}

TEST(Coalescing, TheFirstPacketBecomesTheHeaderOfTheRun) {
  std::vector<core::Bytes> packets = {tcpPacket(0, 1000), tcpPacket(1000, 1000),
                                      tcpPacket(2000, 700, 0x18)};
  const auto all = spans(packets);
  const virtioHeader h = prepareCoalesced(all);
  EXPECT_EQ(h.gsoType, kGsoTcpV4);
  EXPECT_EQ(h.gsoSize, 1000);
  EXPECT_EQ(h.hdrLen, 40);
  EXPECT_EQ(h.csumStart, 20);
  EXPECT_EQ(h.csumOffset, 16);
  const auto& first = packets[0];
  EXPECT_EQ(core::get_be16(&first[2]), 40 + 2700);
  EXPECT_EQ(internetChecksum(first.data(), kIp), 0);
  EXPECT_EQ(first[kIp + 13], 0x18) << "the run ends with PSH";
  EXPECT_EQ(core::get_be16(&first[kIp + 16]),
            checksumFold(pseudoHeaderSum(first.data(), 6, 20 + 2700)));
}

}  // namespace
}  // namespace velmor::tunnel
