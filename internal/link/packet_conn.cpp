/*
 * Holds UDP-style addresses and the blocking layer shared by the socket-backed packet connections.
 * UdpAddr keeps a sockaddr_storage with its length and builds, parses, compares and prints it.
 * SocketPacketConn turns a subclass's non-blocking TryReadFrom into a blocking ReadFrom through
 * wait, which polls the socket and the wake descriptor in slices of at most 50 ms and rechecks
 * closed_ and the atomic deadlines on each slice. Close only sets the flag and signals the wake
 * descriptor; the socket itself stays open until destruction. The PacketConn defaults for batch
 * writes and joined reads fall back to one datagram per call.
 */
#include "link/packet_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/net.h"

namespace velmor::link {
namespace {

// Longest single poll: bounds how late a deadline moved by another thread is noticed.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

}  // namespace

UdpAddr UdpAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  UdpAddr a;
  // A longer input is cut to the size of the storage, and len records what was kept.
  len = std::min<socklen_t>(len, sizeof a.ss);
  std::memcpy(&a.ss, sa, len);
  a.len = len;
  return a;
}

UdpAddr UdpAddr::V4(const in_addr& ip, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = ip;
  in.sin_port = htons(port);
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

core::Result<UdpAddr> UdpAddr::Parse(std::string_view host, std::uint16_t port) {
  // "[::1]" and "::1" are treated alike; only a matched pair of brackets is removed.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  UdpAddr a;
  auto ss = core::ParseSockaddr(host, port, &a.len);
  if (!ss) return ss.error();
  a.ss = *ss;
  return a;
}

std::uint16_t UdpAddr::port() const {
  // Any family other than IPv4 or IPv6 reports port 0.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::optional<in_addr> UdpAddr::ipv4() const {
  if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr;
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
      return v4;
    }
  }
  return std::nullopt;
}

std::string UdpAddr::String() const { return core::SockaddrText(sa(), len); }

// Equality compares family, port and address only, so the IPv6 flow label and scope id are
// ignored. For other families, addresses are equal when their lengths match.
bool operator==(const UdpAddr& a, const UdpAddr& b) {
  if (a.ss.ss_family != b.ss.ss_family) return false;
  if (a.ss.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a.ss);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b.ss);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss.ss_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b.ss);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return a.len == b.len;
}

// Each empty try waits for readability under the read deadline; an error or deadline from wait
// ends the call.
core::Result<std::size_t> SocketPacketConn::ReadFrom(std::span<std::uint8_t> buf, UdpAddr& from) {
  for (;;) {
    auto got = TryReadFrom(buf, from);
    if (!got) return got.error();
    if (*got) return **got;
    if (auto e = wait(POLLIN, true)) return e;
  }
}

core::Error SocketPacketConn::wait(short events, bool for_read) {
  // A stored 0 means no deadline; other values are clock ticks since the epoch, read afresh on
  // every slice so that a deadline moved by another thread is noticed.
  const auto& deadline = for_read ? read_deadline_ : write_deadline_;
  for (;;) {
    if (closed_) return core::ErrClosed();
    auto d = deadline.load();
    auto slice = std::chrono::duration_cast<core::Clock::duration>(kPollSlice);
    if (d != 0) {
      // For example, a deadline 120 ms away polls for 50 ms and then rechecks, while one 30 ms
      // away polls for 30 ms.
      auto left = core::Clock::time_point(core::Clock::duration(d)) - core::Clock::now();
      if (left <= core::Clock::duration::zero()) return core::ErrDeadlineExceeded();
      slice = std::min(slice, left);
    }
    // Rounding up turns 0.4 ms into a 1 ms poll rather than a 0 ms poll that would spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd fds[2] = {core::PollFd(fd_.get(), events), core::PollFd(wake_.fd(), POLLIN)};
    int rc = ::poll(fds, 2, static_cast<int>(ms));
    if (rc < 0 && errno != EINTR) return core::Error::System("poll", errno);
    // The wake descriptor is checked before the socket, so Close wins even when data arrived at
    // the same moment.
    if (rc > 0 && fds[1].revents) return core::ErrClosed();
    // An empty Error means the socket is ready; a timeout (rc 0) or EINTR loops to recheck the
    // deadline.
    if (rc > 0 && fds[0].revents) return {};
  }
}

core::Error SocketPacketConn::Close() {
  // Only the first Close signals the wake event; every later call returns ErrClosed.
  if (closed_.exchange(true)) return core::ErrClosed();
  wake_.Signal();
  // The descriptor stays open until destruction so that a racing call never touches a number
  // the process has reused meanwhile.
  return {};
}

core::Error SocketPacketConn::SetReadDeadline(core::Clock::time_point t) {
  // A default-constructed time point counts 0 and so clears the deadline.
  read_deadline_ = t.time_since_epoch().count();
  return {};
}

core::Error SocketPacketConn::SetWriteDeadline(core::Clock::time_point t) {
  write_deadline_ = t.time_since_epoch().count();
  return {};
}

core::Error SocketPacketConn::SetReadBuffer(int bytes) {
  return core::SetReceiveBuffer(fd_.get(), bytes);
}

core::Error SocketPacketConn::SetWriteBuffer(int bytes) {
  return core::SetSendBuffer(fd_.get(), bytes);
}

// Datagrams before a failure have already been sent when the error is returned.
core::Error PacketConn::WriteBatchTo(std::span<const core::ByteView> datagrams, const UdpAddr& to) {
  for (const auto& d : datagrams) {
    auto n = WriteTo(d, to);
    if (!n) return n.error();
  }
  return {};
}

// The default never joins datagrams: one read, with segment equal to its whole length.
core::Result<std::size_t> PacketConn::ReadJoined(std::span<std::uint8_t> buf, UdpAddr& from,
                                                 std::size_t& segment) {
  auto n = ReadFrom(buf, from);
  if (!n) return n.error();
  segment = *n;
  return *n;
}

}  // namespace velmor::link
