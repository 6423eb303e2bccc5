// The GRE datagram socket: a raw IPv4 protocol-47 socket that speaks the GRE datagram of this
// system and looks like a UDP socket (UDP-style addresses, the GRE header's ports standing in
// for UDP ports), so that QUIC and the peer transport can use it unchanged. Opening one needs
// the right to open raw sockets: root (CAP_NET_RAW) on Linux, an administrator on Windows.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "link/gre_datagram.h"
#include "link/packet_conn.h"

namespace velmor::link {

// One receiving task and any number of sending tasks may use it at once: receiving is
// serialised by its lock because the receive buffer is shared; sending needs no lock.
class GreConn final : public SocketPacketConn {
 public:
  static constexpr std::size_t kReceiveBufferSize = 2048;

  core::Result<std::optional<std::size_t>> TryReadFrom(std::span<std::uint8_t> buf,
                                                       UdpAddr& from) override;
  // Fails with "invalid GRE datagram" unless `to` is IPv4 with a port from 1 to 65535 and the
  // payload fits the mode.
  core::Result<std::size_t> WriteTo(core::ByteView payload, const UdpAddr& to) override;
  // The bound IPv4 address and the socket's GRE port.
  UdpAddr LocalAddr() const override;

  std::uint16_t port() const { return port_; }
  GreMode mode() const { return mode_; }

 private:
  friend core::Result<std::unique_ptr<GreConn>> listenGRE(std::string_view, bool);
  GreConn(core::UniqueFd fd, core::Wake wake, in_addr ip, std::uint16_t port, GreMode mode)
      : SocketPacketConn(std::move(fd), std::move(wake)), ip_(ip), port_(port), mode_(mode) {}

  in_addr ip_;
  std::uint16_t port_;
  GreMode mode_;
  std::mutex receive_mu_;
  std::uint8_t receive_buf_[kReceiveBufferSize];  // guarded by receive_mu_
};

// Opens a GRE socket on "host:port". data selects the peer-data mode ("VMRD"), otherwise the
// server-link mode ("VMRG"). Port 0 draws a port from 49152 to 65535; a port outside 0-65535
// fails with "invalid GRE endpoint". An empty host or "::" means every local IPv4 address.
core::Result<std::unique_ptr<GreConn>> listenGRE(std::string_view address, bool data);

}  // namespace velmor::link
