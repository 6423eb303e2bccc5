// The Windows UDP socket: one datagram per call. Batches go through PacketConn's own
// WriteBatchTo and ReadJoined, which send and read datagram by datagram.
#include "core/win32.h"

#include <cerrno>

#include "core/net.h"
#include "core/socket_setup.h"
#include "link/udp_conn.h"

namespace velmor::link {
namespace {

// Errors a receive reports for something that happened to an earlier datagram (an ICMP error
// for one we sent, where the system still tells) rather than to the socket; the next datagram
// may be fine.
bool isEarlierDatagramsError(int err) {
  return err == ECONNRESET || err == ENETRESET || err == ECONNREFUSED || err == EHOSTUNREACH ||
         err == ENETUNREACH;
}

class UdpConn final : public SocketPacketConn {
 public:
  UdpConn(core::UniqueFd fd, core::Wake wake) : SocketPacketConn(std::move(fd), std::move(wake)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    local_ = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }

  core::Result<std::optional<std::size_t>> TryReadFrom(std::span<std::uint8_t> buf,
                                                       UdpAddr& from) override {
    if (closed()) return core::ErrClosed();
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n =
          ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        from = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        return std::optional<std::size_t>(static_cast<std::size_t>(n));
      }
      // A datagram longer than the caller's buffer: Winsock hands over its first part and
      // drops the rest; it is dropped whole, as on Linux.
      if (errno == EMSGSIZE || errno == EINTR || isEarlierDatagramsError(errno)) continue;
      if (errno == EWOULDBLOCK || errno == EAGAIN) return std::optional<std::size_t>();
      return core::Error::System("read udp", errno);
    }
  }

  core::Result<std::size_t> WriteTo(core::ByteView payload, const UdpAddr& to) override {
    for (;;) {
      if (closed()) return core::ErrClosed();
      ssize_t n = ::sendto(fd_.get(), payload.data(), payload.size(), 0, to.sa(), to.len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK && errno != EAGAIN)
        return core::Error::System("write udp " + to.String(), errno);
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
  auto port = core::ParsePort(hp->port);
  if (!port) return port.error();
  auto local = UdpAddr::Parse(hp->host.empty() ? "0.0.0.0" : hp->host, *port);
  if (!local) return local.error();
  core::UniqueFd fd = core::OpenSocket(local->ss.ss_family, SOCK_DGRAM);
  if (!fd.valid()) return core::Error::System("socket", errno);
  if (local->ss.ss_family == AF_INET6) {
    // An IPv6 socket takes IPv4 as well, as Linux makes it by default; Windows would not.
    const DWORD v6only = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd.get(), local->sa(), local->len) != 0)
    return core::Error::System("listen udp " + std::string(address), errno);
  auto wake = core::Wake::Create();
  if (!wake) return wake.error();
  return std::unique_ptr<PacketConn>(new UdpConn(std::move(fd), std::move(*wake)));
}

}  // namespace velmor::link
