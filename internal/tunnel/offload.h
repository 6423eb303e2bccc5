// The adapter's offloads: with a virtio header in front of every packet, the kernel hands over
// whole TCP segments of up to 64 KiB with their checksums left to us, and takes back runs of
// in-order segments of one flow as one large packet. These functions turn the first into IPv4
// packets of at most the segment size the kernel asked for (the adapter's MTU), each with its
// checksums complete, and plan the second. They touch no descriptor, so tests drive them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "tunnel/packet_batch.h"

namespace velmor::tunnel {

// The virtio network header that precedes every packet on an adapter opened with offloads,
// in the host's byte order.
struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
};
inline constexpr std::size_t kVirtioHeaderBytes = 10;
inline constexpr std::uint8_t kVirtioNeedsCsum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoEcn = 0x80;

VirtioHeader readVirtioHeader(core::ByteView bytes);
void writeVirtioHeader(const VirtioHeader& h, std::uint8_t* out);

// The ones' complement sum of data, folded to 16 bits, added to `initial`.
std::uint32_t checksumAdd(core::ByteView data, std::uint32_t initial = 0);
std::uint16_t checksumFold(std::uint32_t sum);
// The pseudo-header sum of an IPv4 TCP or UDP packet of l4Length bytes.
std::uint32_t pseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t l4Length);

// Cuts the frames the adapter hands over into IPv4 packets: a plain packet with its checksum
// completed, or a TCP segment cut at gsoSize with headers and checksums of its own per piece. A
// frame that is malformed yields nothing.
//
// No piece is ever left out for want of room. The kernel cuts as finely as the peer's MSS asks,
// down to 8 bytes a piece (its smallest send MSS of 48 less 40 bytes of options), so one 64 KiB
// segment may be over 8000 packets: no batch can be kept big enough to take any frame whole, and
// stopping early can only guess. So what a full batch has no room for stays here, and the next
// batch starts with it; the frame's bytes are not copied for that.
//
// One per reading device, used by one task at a time.
class FrameSplitter {
 public:
  // Takes on a frame (virtio header already read) in place of one that is done. Its bytes must
  // stay as they are until pending() is false.
  void start(const VirtioHeader& h, std::span<std::uint8_t> frame);
  // Adds to out as much of the frame as fits; returns how many packets it added.
  std::size_t fill(PacketBatch& out);
  // Some of the frame has still to go into a batch.
  bool pending() const { return !frame_.empty(); }

 private:
  VirtioHeader header_;
  std::span<std::uint8_t> frame_;  // empty once the frame is done
  std::size_t headers_ = 0;        // a segment's IPv4 and TCP headers; 0 for a plain packet
  std::size_t next_ = 0;           // where the next piece starts in a segment's payload
};

// One write to the adapter: packets[first, first + count) as one packet when count > 1.
struct CoalescedRun {
  std::size_t first = 0;
  std::size_t count = 0;
};

// The most packets one coalesced write joins; a writer keeps room for that many pieces.
inline constexpr std::size_t kMaxCoalescedSegments = 64;

// Groups consecutive packets that the kernel can take back as one TCP segment: IPv4 without
// options or fragments, TCP of one flow with the same acknowledgement, header and options,
// in-order sequence numbers, a valid checksum, only ACK (and PSH on the last), all but the last
// of one payload size and the last no larger, 64 KiB at most. Everything else runs alone.
std::vector<CoalescedRun> planCoalescing(std::span<const std::span<std::uint8_t>> packets);

// Turns the first packet of a run into the header of the whole run: total length, IP checksum,
// PSH of the last, and the partial TCP checksum the kernel completes; returns the virtio header
// for the write. The payloads of the other packets follow it unchanged.
VirtioHeader prepareCoalesced(std::span<const std::span<std::uint8_t>> run);

}  // namespace velmor::tunnel
