// PacketConn: a datagram socket with UDP-style addresses (IPv4 or IPv6 address and port). The
// QUIC carrier and the peer transport are written against it, so that they run unchanged over a
// plain UDP socket or over the GRE socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/result.h"
#include "core/socket_api.h"
#include "core/unique_fd.h"
#include "core/wake.h"

namespace velmor::link {

// A UDP-style address.
struct UdpAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  static UdpAddr FromSockaddr(const sockaddr* sa, socklen_t len);
  static UdpAddr V4(const in_addr& ip, std::uint16_t port);
  // A numeric host ("1.2.3.4", "::1", with or without brackets) and a port.
  static core::Result<UdpAddr> Parse(std::string_view host, std::uint16_t port);

  bool empty() const { return len == 0; }
  std::uint16_t port() const;
  // The IPv4 address, also when it is written in its IPv4-mapped IPv6 form.
  std::optional<in_addr> ipv4() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string String() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }

  friend bool operator==(const UdpAddr& a, const UdpAddr& b);
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Waits for the next datagram (honouring the read deadline) and copies it into buf.
  virtual core::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, UdpAddr& from) = 0;
  // Takes one datagram if one is waiting now; nullopt when none is.
  virtual core::Result<std::optional<std::size_t>> TryReadFrom(std::span<std::uint8_t> buf,
                                                               UdpAddr& from) = 0;
  // Sends one datagram; the count is the payload length.
  virtual core::Result<std::size_t> WriteTo(core::ByteView payload, const UdpAddr& to) = 0;

  // Several datagrams to one destination, in order, in as few system calls as the socket
  // allows. Stops at the first failure.
  virtual core::Error WriteBatchTo(std::span<const core::ByteView> datagrams, const UdpAddr& to);
  // The next datagrams from one source, possibly several of one size that the kernel joined
  // (the last may be shorter): their total length, and in `segment` the size of each. A socket
  // that never joins datagrams reads one, with segment = its length.
  virtual core::Result<std::size_t> ReadJoined(std::span<std::uint8_t> buf, UdpAddr& from,
                                               std::size_t& segment);

  virtual UdpAddr LocalAddr() const = 0;
  // Closes the socket and wakes blocked readers; later calls return ErrClosed().
  virtual core::Error Close() = 0;

  virtual core::Error SetDeadline(core::Clock::time_point t) {
    if (auto e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  virtual core::Error SetReadDeadline(core::Clock::time_point t) = 0;
  virtual core::Error SetWriteDeadline(core::Clock::time_point t) = 0;
  virtual core::Error SetReadBuffer(int bytes) = 0;
  virtual core::Error SetWriteBuffer(int bytes) = 0;

  // A descriptor that polls readable when TryReadFrom may have something; for event loops. On
  // Windows it is a socket, as only sockets can be polled there.
  virtual int PollFd() const = 0;
};

// Shared machinery of the socket-backed packet connections: the descriptor, a wake-up event
// for Close, and deadline-aware waiting.
class SocketPacketConn : public PacketConn {
 public:
  // TryReadFrom until a datagram comes, waiting for readability between tries.
  core::Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, UdpAddr& from) override;
  core::Error Close() override;
  core::Error SetReadDeadline(core::Clock::time_point t) override;
  core::Error SetWriteDeadline(core::Clock::time_point t) override;
  core::Error SetReadBuffer(int bytes) override;
  core::Error SetWriteBuffer(int bytes) override;
  int PollFd() const override { return fd_.get(); }

 protected:
  SocketPacketConn(core::UniqueFd fd, core::Wake wake)
      : fd_(std::move(fd)), wake_(std::move(wake)) {}

  // Waits until the socket is ready for `events`, the deadline passes or Close is called.
  core::Error wait(short events, bool for_read);
  bool closed() const { return closed_; }

  core::UniqueFd fd_;

 private:
  core::Wake wake_;
  std::atomic<bool> closed_{false};
  std::atomic<core::Clock::rep> read_deadline_{0};
  std::atomic<core::Clock::rep> write_deadline_{0};
};

}  // namespace velmor::link
