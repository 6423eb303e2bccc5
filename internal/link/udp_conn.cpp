/*
 * A UDP PacketConn built on one nonblocking socket. ListenUDP parses a numeric host and port,
 * binds a socket of the matching address family, creates a wake descriptor and hands both to
 * UdpConn. Each read or write first tries the nonblocking call; when the kernel reports it would
 * block, the call parks in the base class's wait on POLLIN or POLLOUT and then retries. A closed
 * connection returns ErrClosed before the socket is touched. ReadFrom is the blocking form of
 * TryReadFrom: it repeats TryReadFrom until a datagram arrives or an error occurs.
 */
#include "link/udp_conn.h"

#include <poll.h>

#include <cerrno>
#include <charconv>

#include "core/net.h"

namespace velmor::link {
namespace {

class UdpConn final : public SocketPacketConn {
 public:
  // Reads the bound address back from the socket, so a bind to port 0 reports the port the kernel
  // actually chose.
  UdpConn(core::UniqueFd fd, core::UniqueFd wake)
      : SocketPacketConn(std::move(fd), std::move(wake)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    local_ = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }

  // An empty optional from TryReadFrom means nothing is queued, so the loop waits for POLLIN and
  // tries again. A real error or a delivered datagram ends the loop.
  core::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, UdpAddr& from) override {
    for (;;) {
      auto got = TryReadFrom(buf, from);
      if (!got) return got.error();
      if (*got) return **got;
      if (auto e = wait(POLLIN, true)) return e;
    }
  }

  core::Result<std::optional<std::size_t>> TryReadFrom(std::span<std::uint8_t> buf,
                                                       UdpAddr& from) override {
    if (closed()) return core::ErrClosed();
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // MSG_TRUNC makes recvfrom return the datagram's full length even when it did not fit. That
      // is how the check below can tell an oversized datagram from one that fills the buffer
      // exactly.
      ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        // A datagram longer than the caller's buffer is dropped, not cut short.
        if (static_cast<std::size_t>(n) > buf.size()) continue;
        from = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        return std::optional<std::size_t>(static_cast<std::size_t>(n));
      }
      if (errno == EINTR) continue;
      // Nothing is queued on the nonblocking socket. Callers get an empty optional instead of an
      // error.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      // An ICMP error queued by an earlier send; the next datagram may be fine.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return core::Error::System("read udp", errno);
    }
  }

  core::Result<std::size_t> WriteTo(core::ByteView payload, const UdpAddr& to) override {
    for (;;) {
      if (closed()) return core::ErrClosed();
      ssize_t n = ::sendto(fd_.get(), payload.data(), payload.size(), 0, to.sa(), to.len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return core::Error::System("write udp " + to.String(), errno);
      // The send buffer is full. The loop waits until the socket is writable and then resends the
      // whole datagram; a datagram is never split.
      if (auto e = wait(POLLOUT, false)) return e;
    }
  }

  UdpAddr LocalAddr() const override { return local_; }

 private:
  UdpAddr local_;
};

}  // namespace

core::Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view address) {
  auto hp = core::SplitHostPort(address);
  if (!hp) return hp.error();
  unsigned port = 0;
  // The parse must consume the whole port text and stay in range. "4433x" stops early and is
  // rejected, "" fails to parse, and "70000" parses but exceeds 65535.
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535)
    return core::Error::New("invalid port \"" + hp->port + "\"");
  auto local =
      UdpAddr::Parse(hp->host.empty() ? "0.0.0.0" : hp->host, static_cast<std::uint16_t>(port));
  if (!local) return local.error();
  // The family follows the parsed address, so "[::]:0" opens an IPv6 socket. The socket must be
  // nonblocking because every read and write loop relies on EAGAIN followed by wait.
  core::UniqueFd fd(::socket(local->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return core::Error::System("socket", errno);
  if (::bind(fd.get(), local->sa(), local->len) != 0)
    return core::Error::System("listen udp " + std::string(address), errno);
  // If this fails, the already bound fd is closed by its UniqueFd when the function returns.
  auto wake = SocketPacketConn::NewWakeFd();
  if (!wake) return wake.error();
  return std::unique_ptr<PacketConn>(new UdpConn(std::move(fd), std::move(*wake)));
}

}  // namespace velmor::link
