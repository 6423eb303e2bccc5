/*
 * Sends and receives UDP inside a namespace for tests. UdpListener reads from a bound UDP port,
 * and Capture reads every IPv4 UDP packet arriving on one interface through a packet socket and
 * parses the headers itself. Both share receiveLoop, which polls in short slices until the
 * caller's done holds or the guard passes. sendUdp sends ordinarily, while sendForged writes the
 * IPv4 and UDP headers by hand so the source address can be any value.
 */
#include "datagrams.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmor::integration {

namespace {

// An IPv4 header without options and a UDP header.
constexpr std::size_t kIPv4Header = 20;
constexpr std::size_t kUdpHeader = 8;

std::string dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

core::Result<in_addr> parseAddress(const std::string& text) {
  in_addr a{};
  // inet_pton returns 1 only for valid dotted text.
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
    return core::Error::New("not an IPv4 address: " + text);
  return a;
}

// Reads datagrams with parse until done holds or guard passes. parse may skip one by returning
// false.
template <class Parse>
std::vector<Datagram> receiveLoop(int fd, std::chrono::milliseconds guard, Parse parse,
                                  const std::function<bool(const std::vector<Datagram>&)>& done) {
  std::vector<Datagram> got;
  // The deadline is fixed once, so time spent parsing counts against the guard.
  const auto until = std::chrono::steady_clock::now() + guard;
  // done is asked before each read, so a done that holds for an empty list returns at once without
  // reading.
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms per turn: with 250 ms left the polls last 100, 100 and 50 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    // A timeout or a failed poll loops back, where the deadline check ends the loop.
    if (n <= 0) continue;
    Datagram d;
    // A datagram parse rejects is still consumed and dropped.
    if (parse(d)) got.push_back(std::move(d));
  }
  return got;
}

}  // namespace

core::Result<UdpListener> UdpListener::Open(const Namespace& ns, std::uint16_t port) {
  auto fd = ns.socket(AF_INET, SOCK_DGRAM, 0);
  if (!fd) return fd.error();
  // The zeroed address binds every local address of the namespace.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return core::Error::System("bind UDP port " + std::to_string(port), errno);
  UdpListener l;
  l.fd_ = std::move(*fd);
  return l;
}

std::vector<Datagram> UdpListener::receive(
    const std::function<bool(const std::vector<Datagram>&)>& done,
    std::chrono::milliseconds guard) {
  return receiveLoop(
      fd_.get(), guard,
      [&](Datagram& d) {
        // Longer datagrams are cut to 2048 bytes by recvfrom.
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT because poll said readable; if nothing is there, the negative result skips
        // this turn.
        ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return false;
        d.source = dotted(reinterpret_cast<const std::uint8_t*>(&from.sin_addr));
        d.payload.assign(buf, static_cast<std::size_t>(n));
        return true;
      },
      done);
}

core::Result<Capture> Capture::Open(const Namespace& ns, const std::string& interface) {
  // A SOCK_DGRAM packet socket hands over frames without the link-layer header, so buf starts at
  // the IP header.
  auto fd = ns.socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  if (!fd) return fd.error();
  // Looked up through the socket itself: a name means something only inside its namespace.
  ifreq req{};
  // The copy leaves the final byte zero from req{}, so the name stays terminated.
  std::strncpy(req.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd->get(), SIOCGIFINDEX, &req) != 0)
    return core::Error::System("interface " + interface + " in " + ns.name(), errno);
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  // Binding to the index limits the capture to this one interface.
  at.sll_ifindex = req.ifr_ifindex;
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    return core::Error::System("bind packet socket to " + interface, errno);
  Capture c;
  c.fd_ = std::move(*fd);
  return c;
}

std::vector<Datagram> Capture::receive(
    const std::function<bool(const std::vector<Datagram>&)>& done,
    std::chrono::milliseconds guard) {
  return receiveLoop(
      fd_.get(), guard,
      [&](Datagram& d) {
        std::uint8_t buf[65536];
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        // Only what arrives on the interface; the kernel's own packets to it go out.
        if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) return false;
        const auto size = static_cast<std::size_t>(n);
        // Needs room for both headers, IP version 4 in the high nibble and UDP in the protocol
        // byte.
        if (size < kIPv4Header + kUdpHeader || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP)
          return false;
        // The header length counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options make it
        // larger.
        const std::size_t ihl = (buf[0] & 0x0f) * 4u;
        if (ihl < kIPv4Header || size < ihl + kUdpHeader) return false;
        d.source = dotted(buf + 12);
        d.destination = dotted(buf + 16);
        // The destination port is bytes 2 and 3 of the UDP header, high byte first.
        d.port = static_cast<std::uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
        // The payload is everything captured after the UDP header, whatever the UDP length field
        // says.
        d.payload.assign(reinterpret_cast<const char*>(buf + ihl + kUdpHeader),
                         size - ihl - kUdpHeader);
        return true;
      },
      done);
}

core::Error sendUdp(const Namespace& ns, const std::string& destination, std::uint16_t port,
                    const std::string& payload) {
  auto to = parseAddress(destination);
  if (!to) return to.error();
  auto fd = ns.socket(AF_INET, SOCK_DGRAM, 0);
  if (!fd) return fd.error();
  int on = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = *to;
  // A short send counts as a failure, like an error.
  if (::sendto(fd->get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a),
               sizeof a) != static_cast<ssize_t>(payload.size()))
    return core::Error::System("send to " + destination, errno);
  return {};
}

core::Error sendForged(const Namespace& ns, const std::string& interface, const std::string& source,
                       const std::string& destination, std::uint16_t port,
                       const std::string& payload) {
  auto from = parseAddress(source);
  if (!from) return from.error();
  auto to = parseAddress(destination);
  if (!to) return to.error();
  // IPPROTO_RAW: the header is ours, source address included; the kernel adds only the
  // checksum and an identification.
  auto fd = ns.socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (!fd) return fd.error();
  // The raw socket sends through this interface by name rather than by route lookup alone.
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                   static_cast<socklen_t>(interface.size())) != 0)
    return core::Error::System("bind raw socket to " + interface, errno);
  int on = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // The buffer starts zeroed, so type of service, identification, flags, fragment offset and both
  // checksums start at zero.
  std::vector<std::uint8_t> p(kIPv4Header + kUdpHeader + payload.size());
  const auto total = static_cast<std::uint16_t>(p.size());
  const auto udpLength = static_cast<std::uint16_t>(kUdpHeader + payload.size());
  // Version 4 with a header length of 5 words.
  p[0] = 0x45;
  // Total length, high byte first: a 100-byte payload gives 128, so p[2] = 0 and p[3] = 128.
  p[2] = total >> 8;
  p[3] = total & 0xff;
  // Time to live 64.
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  // s_addr is already in network order and is copied as it is.
  std::memcpy(&p[12], &from->s_addr, 4);
  std::memcpy(&p[16], &to->s_addr, 4);
  // A fixed source port, since no socket owns one.
  const std::uint16_t sourcePort = 40000;
  p[20] = sourcePort >> 8;
  p[21] = sourcePort & 0xff;
  p[22] = port >> 8;
  p[23] = port & 0xff;
  // The UDP length covers its header and the payload, for example 8 + 100 = 108.
  p[24] = udpLength >> 8;
  p[25] = udpLength & 0xff;
  // UDP checksum 0: none, which IPv4 allows.
  std::memcpy(&p[28], payload.data(), payload.size());
  // No port is given here: the destination port is in the hand-built header.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = *to;
  if (::sendto(fd->get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) !=
      static_cast<ssize_t>(p.size()))
    return core::Error::System("send forged packet from " + source, errno);
  return {};
}

}  // namespace velmor::integration
