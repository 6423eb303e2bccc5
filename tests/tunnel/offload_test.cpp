// The adapter's offloads without a device: checksums, cutting large TCP segments into packets,
// and joining in-order segments back into one write.
#include <gtest/gtest.h>

#include <random>

#include "packets.h"
#include "tunnel/offload.h"

namespace velmor::tunnel {
namespace {

using test::internetChecksum;
using test::tcpPacket;
using test::tcpSeqOf;

// The IPv4 header length these test packets use, with no IP options.
constexpr std::size_t kIp = 20;

// A packet passes when its IP header sums to zero and the TCP checksum over the segment plus the
// pseudo-header folds to 0xffff. Here 6 is the TCP protocol number and l4 is the length after the
// IP header.
bool checksumsHold(core::ByteView p) {
  if (internetChecksum(p.data(), kIp) != 0) return false;
  const std::size_t l4 = p.size() - kIp;
  return checksumFold(checksumAdd(p.subspan(kIp), pseudoHeaderSum(p.data(), 6, l4))) == 0xffff;
}

TEST(Checksum, MatchesTheTextbookSumForEveryLength) {
  std::mt19937 rng(7);
  // This covers every length from 0 to 299 with a fixed seed, including the empty buffer and odd
  // lengths. The complement of the folded sum must equal the reference checksum.
  for (std::size_t n = 0; n < 300; ++n) {
    core::Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint16_t want = internetChecksum(data.data(), n);
    EXPECT_EQ(static_cast<std::uint16_t>(~checksumFold(checksumAdd(data))), want) << n;
  }
}

// One frame cut whole, a batch at a time: the packets in order.
std::vector<core::Bytes> splitWhole(const VirtioHeader& h, std::span<std::uint8_t> frame) {
  // start takes the header and frame, and each fill adds at most one batch. The loop stops when
  // nothing is pending or a fill yields nothing, so a rejected frame returns an empty list instead
  // of looping.
  FrameSplitter splitter;
  splitter.start(h, frame);
  std::vector<core::Bytes> packets;
  PacketBatch out;
  do {
    out.clear();
    splitter.fill(out);
    for (std::size_t i = 0; i < out.size(); ++i)
      packets.emplace_back(out.packet(i).begin(), out.packet(i).end());
  } while (splitter.pending() && !out.empty());
  return packets;
}

TEST(SplitFrame, ALargeSegmentBecomesPacketsWithTheirOwnHeadersAndChecksums) {
  struct Case {
    std::size_t payload;
    std::uint16_t mss;
    std::uint8_t flags;
    std::size_t options;
  };
  // The 64 KiB ones at small sizes take many batches: a piece that begins a batch is cut as if
  // the frame had never stopped.
  const std::vector<Case> cases = {
      {5000, 1320, 0x18, 0}, {1320, 1320, 0x10, 12}, {2641, 1320, 0x19, 12}, {65000, 1320, 0x18, 0},
      {100, 1320, 0x18, 0},  {65495, 8, 0x98, 0},    {65483, 536, 0x99, 12}, {1000, 8, 0x90, 0}};
  for (const auto& tc : cases) {
    // Builds a segment starting at sequence 1000 with the case's payload, flags, port 2000 and
    // option bytes. The header asks for it to be cut at mss payload bytes with checksums to be
    // filled.
    core::Bytes big = tcpPacket(1000, tc.payload, tc.flags, 2000, tc.options);
    VirtioHeader h;
    h.gsoType = kGsoTcpV4;
    h.gsoSize = tc.mss;
    h.flags = kVirtioNeedsCsum;
    const auto pieces = splitWhole(h, big);
    const std::size_t n = pieces.size();
    const std::size_t headers = kIp + 20 + tc.options;
    // The piece count is the payload divided by mss, rounded up. For example, 5000 at 1320 gives 4
    // (three of 1320 plus 1040), and 2641 gives 3 with a one-byte last piece.
    ASSERT_EQ(n, (tc.payload + tc.mss - 1) / tc.mss) << tc.payload;
    core::Bytes joined;
    for (std::size_t i = 0; i < n; ++i) {
      const core::Bytes& p = pieces[i];
      EXPECT_TRUE(checksumsHold(p)) << tc.payload << " piece " << i;
      EXPECT_EQ(core::get_be16(&p[2]), p.size());
      // IP identifications run consecutively from 77, one per piece.
      EXPECT_EQ(core::get_be16(&p[4]), static_cast<std::uint16_t>(77 + i))
          << "each piece its own IP identification";
      // The sequence advances by mss per piece, so piece 2 at mss 1320 starts at 1000 + 2640 =
      // 3640.
      EXPECT_EQ(tcpSeqOf(p), 1000 + i * tc.mss);
      std::uint8_t flags = tc.flags;
      // 0x09 is PSH|FIN, kept only on the last piece, and 0x80 is CWR, kept only on the first. For
      // example, 0x99 becomes 0x90 first, 0x10 in the middle and 0x19 last.
      if (i + 1 < n) flags &= ~0x09;  // PSH and FIN on the last
      if (i > 0) flags &= ~0x80;      // CWR on the first
      EXPECT_EQ(p[kIp + 13], flags) << tc.payload << " piece " << i;
      EXPECT_LE(p.size(), headers + tc.mss);
      // Stripping each piece's headers and concatenating the rest must give back the original
      // payload byte for byte.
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
  VirtioHeader h;
  h.flags = kVirtioNeedsCsum;
  h.csumStart = kIp;
  h.csumOffset = 16;
  // With no segment type, the frame passes through as one packet, completed at csumStart plus
  // csumOffset.
  const auto plain = splitWhole(h, p);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], whole);

  // Each rejection yields no packets at all: an unknown segment type, a frame shorter than its
  // headers, and a gsoSize whose pieces would exceed a slot.
  h.gsoType = 5;  // a kind of segment never asked for
  EXPECT_TRUE(splitWhole(h, p).empty());
  h.gsoType = kGsoTcpV4;
  h.gsoSize = 100;
  core::Bytes truncated(30, 0x45);
  EXPECT_TRUE(splitWhole(h, truncated).empty()) << "a truncated header yields nothing";
  h.gsoSize = 1600;
  core::Bytes tooWide = tcpPacket(5, 3000);
  EXPECT_TRUE(splitWhole(h, tooWide).empty()) << "pieces larger than a slot";
}

// The spans point into packets, which must outlive them. prepareCoalesced writes through them into
// the first packet.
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
  // Flipping the last payload byte breaks the TCP checksum and changes nothing else.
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
  // Each run's count is compared with the expected list. In "a smaller one ends the run", the
  // 500-byte segment joins the 1000-byte run but closes it, so the last 500 starts a second run:
  // 2, then 1.
  for (auto tc : cases) {
    const auto runs = planCoalescing(spans(tc.packets));
    std::vector<std::size_t> counts;
    for (const auto& r : runs) counts.push_back(r.count);
    EXPECT_EQ(counts, tc.runs) << tc.name;
  }
  // 64 KiB at most in one run.
  std::vector<core::Bytes> many;
  // 60 segments of 1300 bytes total 78000, more than one run can hold. Keeping payload plus 40
  // header bytes within 65535 allows at most 50 per run, since 50 × 1300 + 40 = 65040.
  for (std::uint32_t i = 0; i < 60; ++i) many.push_back(tcpPacket(i * 1300, 1300));
  for (const auto& r : planCoalescing(spans(many))) EXPECT_LE(r.count * 1300 + 40, 65535u);
  // No more packets in one run than a writer keeps room for.
  std::vector<core::Bytes> small;
  // The segment cap, not the byte limit, cuts these into one full run and a run of the 10 left
  // over.
  for (std::uint32_t i = 0; i < kMaxCoalescedSegments + 10; ++i)
    small.push_back(tcpPacket(i * 100, 100));
  std::vector<std::size_t> counts;
  for (const auto& r : planCoalescing(spans(small))) counts.push_back(r.count);
  EXPECT_EQ(counts, (std::vector<std::size_t>{kMaxCoalescedSegments, 10}));
}

TEST(Coalescing, TheFirstPacketBecomesTheHeaderOfTheRun) {
  std::vector<core::Bytes> packets = {tcpPacket(0, 1000), tcpPacket(1000, 1000),
                                      tcpPacket(2000, 700, 0x18)};
  const auto all = spans(packets);
  // prepareCoalesced rewrites the first packet as the header of the whole run and returns the
  // matching header. gsoSize is the first segment's payload, and hdrLen 40 is the IP plus TCP
  // headers.
  const VirtioHeader h = prepareCoalesced(all);
  EXPECT_EQ(h.gsoType, kGsoTcpV4);
  EXPECT_EQ(h.gsoSize, 1000);
  EXPECT_EQ(h.hdrLen, 40);
  EXPECT_EQ(h.csumStart, 20);
  EXPECT_EQ(h.csumOffset, 16);
  const auto& first = packets[0];
  // The total length becomes headers plus all payloads: 40 + 1000 + 1000 + 700 = 2740.
  EXPECT_EQ(core::get_be16(&first[2]), 40 + 2700);
  EXPECT_EQ(internetChecksum(first.data(), kIp), 0);
  // The first packet takes the PSH flag carried by the run's last segment.
  EXPECT_EQ(first[kIp + 13], 0x18) << "the run ends with PSH";
  // The checksum field holds only the pseudo-header sum for the run's full TCP length, 20 + 2700,
  // with the rest left to complete.
  EXPECT_EQ(core::get_be16(&first[kIp + 16]),
            checksumFold(pseudoHeaderSum(first.data(), 6, 20 + 2700)));
}

}  // namespace
}  // namespace velmor::tunnel
