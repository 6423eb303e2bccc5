// Hand-built IPv4 packets for driving the adapter from the network side.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "tunnel/subnet.h"

namespace velmor::tunnel::test {

inline constexpr std::size_t kIPv4HeaderBytes = 20;
inline constexpr std::size_t kUDPHeaderBytes = 8;
inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoUDP = 17;

inline std::uint16_t internetChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += core::get_be16(p + i);
  if (n % 2) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void fillIPv4Header(core::Bytes& pkt, std::uint8_t proto, const IPv4Address& src,
                           const IPv4Address& dst) {
  pkt[0] = 0x45;
  core::put_be16(&pkt[2], static_cast<std::uint16_t>(pkt.size()));
  pkt[8] = 64;  // TTL
  pkt[9] = proto;
  std::copy(src.begin(), src.end(), &pkt[12]);
  std::copy(dst.begin(), dst.end(), &pkt[16]);
  pkt[10] = pkt[11] = 0;
  core::put_be16(&pkt[10], internetChecksum(pkt.data(), kIPv4HeaderBytes));
}

// A UDP datagram without a UDP checksum (allowed over IPv4).
inline core::Bytes udpPacket(const IPv4Address& src, std::uint16_t sport, const IPv4Address& dst,
                             std::uint16_t dport, core::ByteView payload) {
  core::Bytes pkt(kIPv4HeaderBytes + kUDPHeaderBytes + payload.size(), 0);
  std::uint8_t* udp = &pkt[kIPv4HeaderBytes];
  core::put_be16(udp, sport);
  core::put_be16(udp + 2, dport);
  core::put_be16(udp + 4, static_cast<std::uint16_t>(kUDPHeaderBytes + payload.size()));
  std::copy(payload.begin(), payload.end(), udp + kUDPHeaderBytes);
  fillIPv4Header(pkt, kProtoUDP, src, dst);
  return pkt;
}

inline constexpr std::uint8_t kProtoTCP = 6;

// An IPv4 TCP packet from 10.204.0.1:1000 to 10.204.0.2:dport with valid checksums; payload byte
// i is i * 7 + seq, so that every piece of a stream can be told from its neighbours.
inline core::Bytes tcpPacket(std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10,
                             std::uint16_t dport = 2000, std::size_t options = 0) {
  const std::size_t thl = 20 + options;
  core::Bytes p(kIPv4HeaderBytes + thl + payload);
  for (std::size_t i = 0; i < payload; ++i)
    p[kIPv4HeaderBytes + thl + i] = static_cast<std::uint8_t>(i * 7 + seq);
  core::put_be16(&p[4], 77);
  p[6] = 0x40;  // DF
  std::uint8_t* tcp = &p[kIPv4HeaderBytes];
  core::put_be16(tcp, 1000);
  core::put_be16(tcp + 2, dport);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  tcp[11] = 99;  // ack
  tcp[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  tcp[13] = flags;
  core::put_be16(tcp + 14, 512);
  for (std::size_t i = 0; i < options; ++i) tcp[20 + i] = 1;  // no-op options
  fillIPv4Header(p, kProtoTCP, {10, 204, 0, 1}, {10, 204, 0, 2});
  // The checksum over the pseudo-header and the segment, the segment copied behind it.
  core::Bytes summed(12 + thl + payload);
  std::copy(&p[12], &p[20], summed.begin());
  summed[9] = kProtoTCP;
  core::put_be16(&summed[10], static_cast<std::uint16_t>(thl + payload));
  std::copy(p.begin() + kIPv4HeaderBytes, p.end(), summed.begin() + 12);
  core::put_be16(tcp + 16, internetChecksum(summed.data(), summed.size()));
  return p;
}

inline std::uint32_t tcpSeqOf(core::ByteView p) {
  const std::uint8_t* s = &p[kIPv4HeaderBytes + 4];
  return (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) | (std::uint32_t{s[2]} << 8) |
         s[3];
}

inline IPv4Address sourceOf(core::ByteView pkt) { return {pkt[12], pkt[13], pkt[14], pkt[15]}; }
inline IPv4Address destinationOf(core::ByteView pkt) {
  return {pkt[16], pkt[17], pkt[18], pkt[19]};
}

inline bool isICMPEchoRequest(core::ByteView pkt) {
  return pkt.size() >= kIPv4HeaderBytes + 8 && (pkt[0] >> 4) == 4 && pkt[9] == kProtoICMP &&
         pkt[kIPv4HeaderBytes] == 8;
}

// The answer a host at the request's destination would give.
inline core::Bytes echoReplyTo(core::ByteView request) {
  core::Bytes reply(request.begin(), request.end());
  std::size_t ihl = (request[0] & 0x0f) * 4u;
  reply.erase(reply.begin() + kIPv4HeaderBytes, reply.begin() + static_cast<long>(ihl));
  std::uint8_t* icmp = &reply[kIPv4HeaderBytes];
  icmp[0] = 0;  // echo reply
  icmp[2] = icmp[3] = 0;
  core::put_be16(icmp + 2, internetChecksum(icmp, reply.size() - kIPv4HeaderBytes));
  fillIPv4Header(reply, kProtoICMP, destinationOf(request), sourceOf(request));
  return reply;
}

}  // namespace velmor::tunnel::test
