#include "tunnel/offload.h"

#include <algorithm>
#include <cstring>

#include "protocol/ipv4.h"

namespace velmor::tunnel {
namespace {

constexpr std::size_t kTcpMinHeader = 20;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::size_t kIpChecksumOffset = 10;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08,
                       kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr std::size_t kMaxCoalescedBytes = 65535;

std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::size_t ipHeaderLength(const std::uint8_t* ip) { return (ip[0] & 0x0f) * 4u; }
std::size_t tcpHeaderLength(const std::uint8_t* tcp) { return (tcp[12] >> 4) * 4u; }

void setIPv4Checksum(std::uint8_t* ip) {
  const std::size_t hl = ipHeaderLength(ip);
  ip[kIpChecksumOffset] = ip[kIpChecksumOffset + 1] = 0;
  core::put_be16(ip + kIpChecksumOffset,
                 static_cast<std::uint16_t>(~checksumFold(checksumAdd({ip, hl}))));
}

// The full TCP checksum of an IPv4 packet whose TCP segment is l4 bytes long.
void setTcpChecksum(std::uint8_t* ip, std::size_t l4) {
  std::uint8_t* tcp = ip + ipHeaderLength(ip);
  tcp[kTcpChecksumOffset] = tcp[kTcpChecksumOffset + 1] = 0;
  const std::uint32_t sum = checksumAdd({tcp, l4}, pseudoHeaderSum(ip, kProtoTcp, l4));
  std::uint16_t folded = static_cast<std::uint16_t>(~checksumFold(sum));
  core::put_be16(tcp + kTcpChecksumOffset, folded);
}

// Completes a checksum the kernel left partial: the field already holds the pseudo-header sum.
void completeChecksum(const VirtioHeader& h, std::span<std::uint8_t> frame) {
  const std::size_t field = std::size_t{h.csumStart} + h.csumOffset;
  if (h.csumStart >= frame.size() || field + 2 > frame.size()) return;
  const std::uint32_t sum = checksumAdd(frame.subspan(h.csumStart));
  core::put_be16(frame.data() + field, static_cast<std::uint16_t>(~checksumFold(sum)));
}

// The IPv4 and TCP header length of a TCP packet in frame, or 0 when it is not one whole.
std::size_t tcpHeaders(std::span<const std::uint8_t> frame) {
  if (frame.size() < protocol::kIPv4MinHeaderSize + kTcpMinHeader || (frame[0] >> 4) != 4) return 0;
  const std::size_t ihl = ipHeaderLength(frame.data());
  if (ihl < protocol::kIPv4MinHeaderSize || frame[9] != kProtoTcp ||
      frame.size() < ihl + kTcpMinHeader)
    return 0;
  const std::size_t thl = tcpHeaderLength(frame.data() + ihl);
  if (thl < kTcpMinHeader || frame.size() < ihl + thl) return 0;
  return ihl + thl;
}

// The IPv4 and TCP header length of a segment whose pieces each fit a slot, or 0.
std::size_t segmentHeaders(const VirtioHeader& h, std::span<const std::uint8_t> frame) {
  const std::size_t headers = tcpHeaders(frame);
  if (headers == 0 || h.gsoSize == 0 || frame.size() == headers) return 0;
  const std::size_t first = std::min<std::size_t>(h.gsoSize, frame.size() - headers);
  return headers + first <= PacketBatch::kMaxPacket ? headers : 0;
}

// Cuts a segment into out from payload offset `from` while out has room; returns where it
// stopped, the payload's length once every piece is out.
std::size_t cutSegment(const VirtioHeader& h, std::span<const std::uint8_t> frame,
                       std::size_t headers, std::size_t from, PacketBatch& out) {
  const std::size_t ihl = ipHeaderLength(frame.data());
  const std::size_t payload = frame.size() - headers;
  const std::uint16_t id = core::get_be16(frame.data() + 4);
  const std::uint32_t seq = core::get_be32(frame.data() + ihl + 4);
  const std::uint8_t flags = frame[ihl + 13];
  std::size_t off = from;
  for (; off < payload && !out.full(); off += h.gsoSize) {
    const std::size_t n = std::min<std::size_t>(h.gsoSize, payload - off);
    const std::size_t i = off / h.gsoSize;
    auto room = out.next();
    std::memcpy(room.data(), frame.data(), headers);
    std::memcpy(room.data() + headers, frame.data() + headers + off, n);
    std::uint8_t* ip = room.data();
    core::put_be16(ip + 2, static_cast<std::uint16_t>(headers + n));
    core::put_be16(ip + 4, static_cast<std::uint16_t>(id + i));
    setIPv4Checksum(ip);
    std::uint8_t* tcp = ip + ihl;
    core::put_be32(tcp + 4, seq + static_cast<std::uint32_t>(off));
    std::uint8_t f = flags;
    if (off + n < payload) f &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) f &= static_cast<std::uint8_t>(~kTcpCwr);
    tcp[13] = f;
    setTcpChecksum(ip, headers - ihl + n);
    out.commit(headers + n);
  }
  return std::min(off, payload);
}

bool isTcpSegment(const VirtioHeader& h) { return (h.gsoType & ~kGsoEcn) == kGsoTcpV4; }

// What must match between two packets of one run: addresses, ports, acknowledgement, and the
// IP and TCP headers apart from lengths, identification, checksums, sequence and PSH.
bool sameFlow(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t hl) {
  const std::size_t ihl = ipHeaderLength(a.data());
  if (tcpHeaders(b) != hl || ipHeaderLength(b.data()) != ihl) return false;
  if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40)) return false;  // TOS, TTL, DF
  if (std::memcmp(a.data() + 12, b.data() + 12, 8) != 0) return false;               // addresses
  const std::uint8_t* ta = a.data() + ihl;
  const std::uint8_t* tb = b.data() + ihl;
  if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 4) != 0)
    return false;                                           // ports, ack
  if (std::memcmp(ta + 14, tb + 14, 2) != 0) return false;  // window
  return std::memcmp(ta + kTcpMinHeader, tb + kTcpMinHeader, hl - ihl - kTcpMinHeader) == 0;
}

// A TCP packet that may be part of a run: no IP options or fragments, only ACK and PSH, some
// payload, and a checksum that holds (a run's checksum is recomputed by the kernel, so a broken
// one must not be hidden inside it).
bool coalescable(std::span<const std::uint8_t> p) {
  const std::size_t hl = tcpHeaders(p);
  if (hl == 0 || ipHeaderLength(p.data()) != protocol::kIPv4MinHeaderSize) return false;
  if (core::get_be16(p.data() + 2) != p.size() || p.size() <= hl) return false;
  if ((core::get_be16(p.data() + 6) & 0x3fff) != 0) return false;  // MF or an offset
  const std::uint8_t flags = p[protocol::kIPv4MinHeaderSize + 13];
  if ((flags & ~(kTcpAck | kTcpPsh)) != 0 || !(flags & kTcpAck)) return false;
  const std::size_t l4 = p.size() - protocol::kIPv4MinHeaderSize;
  const std::uint32_t sum = checksumAdd(p.subspan(protocol::kIPv4MinHeaderSize),
                                        pseudoHeaderSum(p.data(), kProtoTcp, l4));
  return checksumFold(sum) == 0xffff;
}

}  // namespace

VirtioHeader readVirtioHeader(core::ByteView b) {
  VirtioHeader h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = load16(&b[2]);
  h.gsoSize = load16(&b[4]);
  h.csumStart = load16(&b[6]);
  h.csumOffset = load16(&b[8]);
  return h;
}

void writeVirtioHeader(const VirtioHeader& h, std::uint8_t* out) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  store16(out + 2, h.hdrLen);
  store16(out + 4, h.gsoSize);
  store16(out + 6, h.csumStart);
  store16(out + 8, h.csumOffset);
}

std::uint32_t checksumAdd(core::ByteView data, std::uint32_t initial) {
  // Summed in the host's byte order four bytes at a time, then swapped once: the ones'
  // complement sum does not care in which order the bytes of its words were read.
  std::uint64_t sum = 0;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    sum += a;
    sum += b;
  }
  for (; n >= 2; p += 2, n -= 2) sum += load16(p);
  if (n == 1) {
    const std::uint8_t last[2] = {*p, 0};
    sum += load16(last);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto host = static_cast<std::uint16_t>(sum);
  const std::uint8_t* hb = reinterpret_cast<const std::uint8_t*>(&host);
  const std::uint16_t network = core::get_be16(hb);
  return initial + network;
}

std::uint16_t checksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint32_t pseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t l4Length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 12; i < 20; i += 2) sum += core::get_be16(ip + i);
  return sum + protocol + static_cast<std::uint32_t>(l4Length);
}

void FrameSplitter::start(const VirtioHeader& h, std::span<std::uint8_t> frame) {
  header_ = h;
  frame_ = {};
  headers_ = 0;
  next_ = 0;
  if (frame.empty()) return;
  if (isTcpSegment(h)) {
    headers_ = segmentHeaders(h, frame);
    if (headers_ != 0) frame_ = frame;
    return;
  }
  // A kind of segment this adapter never asked for, or a packet no slot holds.
  if (h.gsoType != kGsoNone || frame.size() > PacketBatch::kMaxPacket) return;
  if (h.flags & kVirtioNeedsCsum) completeChecksum(h, frame);
  frame_ = frame;
}

std::size_t FrameSplitter::fill(PacketBatch& out) {
  if (!pending() || out.full()) return 0;
  if (headers_ == 0) {
    (void)out.push(frame_);
    frame_ = {};
    return 1;
  }
  const std::size_t before = out.size();
  next_ = cutSegment(header_, frame_, headers_, next_, out);
  if (next_ == frame_.size() - headers_) frame_ = {};
  return out.size() - before;
}

std::vector<CoalescedRun> planCoalescing(std::span<const std::span<std::uint8_t>> packets) {
  std::vector<CoalescedRun> runs;
  std::size_t i = 0;
  while (i < packets.size()) {
    CoalescedRun run{i, 1};
    const auto first = packets[i];
    if (coalescable(first)) {
      const std::size_t hl = tcpHeaders(first);
      const std::size_t segment = first.size() - hl;
      std::size_t total = first.size();
      std::uint32_t nextSeq = core::get_be32(first.data() + protocol::kIPv4MinHeaderSize + 4) +
                              static_cast<std::uint32_t>(segment);
      bool open = !(first[protocol::kIPv4MinHeaderSize + 13] & kTcpPsh);
      while (open && i + run.count < packets.size() && run.count < kMaxCoalescedSegments) {
        const auto p = packets[i + run.count];
        const std::size_t payload = p.size() - std::min(p.size(), hl);
        if (!coalescable(p) || !sameFlow(first, p, hl) || payload > segment ||
            core::get_be32(p.data() + protocol::kIPv4MinHeaderSize + 4) != nextSeq ||
            total + payload > kMaxCoalescedBytes)
          break;
        total += payload;
        nextSeq += static_cast<std::uint32_t>(payload);
        ++run.count;
        open = payload == segment && !(p[protocol::kIPv4MinHeaderSize + 13] & kTcpPsh);
      }
    }
    runs.push_back(run);
    i += run.count;
  }
  return runs;
}

VirtioHeader prepareCoalesced(std::span<const std::span<std::uint8_t>> run) {
  const auto first = run.front();
  const std::size_t hl = tcpHeaders(first);
  std::size_t payload = 0;
  for (const auto& p : run) payload += p.size() - hl;
  std::uint8_t* ip = first.data();
  core::put_be16(ip + 2, static_cast<std::uint16_t>(hl + payload));
  setIPv4Checksum(ip);
  std::uint8_t* tcp = ip + protocol::kIPv4MinHeaderSize;
  tcp[13] |= run.back()[protocol::kIPv4MinHeaderSize + 13] & kTcpPsh;
  const std::size_t l4 = hl - protocol::kIPv4MinHeaderSize + payload;
  core::put_be16(tcp + kTcpChecksumOffset, checksumFold(pseudoHeaderSum(ip, kProtoTcp, l4)));
  VirtioHeader h;
  h.flags = kVirtioNeedsCsum;
  h.gsoType = kGsoTcpV4;
  h.hdrLen = static_cast<std::uint16_t>(hl);
  h.gsoSize = static_cast<std::uint16_t>(first.size() - hl);
  h.csumStart = protocol::kIPv4MinHeaderSize;
  h.csumOffset = kTcpChecksumOffset;
  return h;
}

}  // namespace velmor::tunnel
