// The raw socket under GreConn, the same on Linux and on Windows: received packets carry their
// IPv4 header on both, which is removed here; sent packets get theirs from the system.
#include "link/gre_conn.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/crypto.h"
#include "core/net.h"
#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "protocol/ipv4.h"

namespace velmor::link {
namespace {

// IP protocol number given to the raw socket, so the kernel hands this socket only GRE packets and
// stamps outgoing ones with it.
constexpr int kIpProtoGre = 47;

core::Error invalidDatagram() { return core::Error::New("invalid GRE datagram"); }

// Accepts only a plain decimal from 0 to 65535 with nothing after it: "8443" gives 8443, while
// "70000" and "12a" fail (for "12a", from_chars stops before the end). Port 0 is replaced by a
// random draw. For example, random bytes 0x12 0x34 give 0x1234 & 0x3FFF = 0x1234, then | 0xC000 =
// 0xD234, which is port 53812.
core::Result<std::uint16_t> pickPort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535)
    return core::Error::New("invalid GRE endpoint");
  if (v != 0) return static_cast<std::uint16_t>(v);
  std::uint8_t r[2];
  if (auto e = core::fill_random(r)) return e;
  // Keep the low 14 bits and set the top two: a port from 49152 to 65535.
  return static_cast<std::uint16_t>((core::get_be16(r) & 0x3FFF) | 0xC000);
}

// A numeric IPv4 text is used as it is; anything else goes to getaddrinfo restricted to AF_INET,
// so the first result's ai_addr is a sockaddr_in and only its address is kept.
core::Result<in_addr> resolveIPv4(const std::string& host) {
  in_addr ip{};
  if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) return ip;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return core::Error::New("lookup " + host + ": " + ::gai_strerror(rc));
  ip = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  ::freeaddrinfo(list);
  return ip;
}

}  // namespace

// The GRE port is never seen by the IP layer: the socket binds an address only, and the port is
// kept to fill and filter the GRE header. Steps run in order: parse, port, host, socket, bind,
// wake event. Any failure returns before a GreConn exists, and the descriptor is released with its
// UniqueFd.
core::Result<std::unique_ptr<GreConn>> listenGRE(std::string_view address, bool data) {
  auto hp = core::SplitHostPort(address);
  if (!hp) return hp.error();
  auto port = pickPort(hp->port);
  if (!port) return port.error();
  // The socket is IPv4 only, so the IPv6 wildcard is mapped to the IPv4 one.
  std::string host = hp->host.empty() || hp->host == "::" ? "0.0.0.0" : hp->host;
  auto ip = resolveIPv4(host);
  if (!ip) return ip.error();
  core::UniqueFd fd = core::OpenSocket(AF_INET, SOCK_RAW, kIpProtoGre);
  if (!fd.valid()) return core::Error::System("listen gre " + std::string(address), errno);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = *ip;
  // sin_port stays zero because a raw socket has no port to bind.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return core::Error::System("listen gre " + std::string(address), errno);
  auto wake = core::Wake::Create();
  if (!wake) return wake.error();
  return std::unique_ptr<GreConn>(new GreConn(std::move(fd), std::move(*wake), *ip, *port,
                                              data ? GreMode::data : GreMode::link));
}

// The loop silently drops every packet not meant for this socket and reads on. It returns nullopt
// only when the socket has nothing left, so a readable wake-up caused by foreign GRE traffic does
// not surface as an empty datagram.
core::Result<std::optional<std::size_t>> GreConn::TryReadFrom(std::span<std::uint8_t> buf,
                                                              UdpAddr& from) {
  std::lock_guard lock(receive_mu_);
  for (;;) {
    if (closed()) return core::ErrClosed();
    ssize_t n = ::recv(fd_.get(), receive_buf_, sizeof receive_buf_, 0);
    if (n < 0) {
      // EMSGSIZE: a packet longer than the buffer, which Winsock reports (and drops) where Linux
      // hands over its first part; neither can be one of ours.
      if (errno == EINTR || errno == EMSGSIZE) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return core::Error::System("read gre", errno);
    }
    auto packet = core::ByteView(receive_buf_, static_cast<std::size_t>(n));
    // The IHL nibble gives the header length in 32-bit words. For example, a first byte of 0x45
    // means version 4 with a 20-byte header, and 0x46 means 24 bytes with options.
    if (packet.size() < protocol::kIPv4MinHeaderSize || (packet[0] >> 4) != 4) continue;
    std::size_t header = (packet[0] & 0x0F) * 4u;
    if (header < protocol::kIPv4MinHeaderSize || header > packet.size()) continue;
    auto d = greCheck(mode_, port_, packet.subspan(header));
    // A payload too big for the caller's buffer is dropped whole rather than cut short.
    if (!d || d->payload.size() > buf.size()) continue;
    in_addr src;
    // Bytes 12 to 15 of the IPv4 header are the source address; the reply port comes from the GRE
    // header, not from the IP layer.
    std::memcpy(&src, &packet[12], 4);
    std::memcpy(buf.data(), d->payload.data(), d->payload.size());
    from = UdpAddr::V4(src, d->src_port);
    return std::optional<std::size_t>(d->payload.size());
  }
}

core::Result<std::size_t> GreConn::WriteTo(core::ByteView payload, const UdpAddr& to) {
  auto ip = to.ipv4();
  // Only an IPv4 destination (also in its mapped IPv6 form) with a non-zero port can be sent to,
  // since the GRE header carries that port.
  if (!ip || to.port() == 0 || payload.size() > greMaxPayload(mode_)) return invalidDatagram();
  auto datagram = greEncode(mode_, port_, to.port(), payload);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr = *ip;
  for (;;) {
    if (closed()) return core::ErrClosed();
    ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                         reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    // The count reported is the payload alone; the 12-byte GRE header is not included.
    if (n >= 0) return payload.size();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return core::Error::System("write gre " + to.String(), errno);
    // The socket is full, so the method waits for writability under the write deadline, then tries
    // again.
    if (auto e = wait(POLLOUT, false)) return e;
  }
}

UdpAddr GreConn::LocalAddr() const { return UdpAddr::V4(ip_, port_); }

}  // namespace velmor::link
