// DnsListener: the responder on one IPv4 address, over UDP and TCP, answering from the current
// zone. It answers this computer only: a query whose source is not a loopback address or the
// listener's own address is dropped unanswered, so that nothing on the underlay or beyond the
// tunnel can use it, whatever source it forges.
//
// One task per listener serves both sockets and every TCP connection; the destructor stops it
// and closes everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/net.h"
#include "core/result.h"
#include "names/current_zone.h"
#include "names/dns_message.h"

namespace velmor::names {

using namespace std::chrono_literals;

// TCP connections held at once, and how long one may stay silent before it is closed.
inline constexpr std::size_t kMaxTcpConnections = 16;
inline constexpr auto kTcpIdleLimit = 5s;

class DnsListener {
 public:
  // Binds UDP and TCP on address:port (port 0: a free one, the same for both).
  static core::Result<std::unique_ptr<DnsListener>> Open(const core::IPv4Bytes& address,
                                                         std::uint16_t port,
                                                         std::shared_ptr<CurrentZone> zone);
  ~DnsListener();
  DnsListener(const DnsListener&) = delete;
  DnsListener& operator=(const DnsListener&) = delete;

  const core::IPv4Bytes& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // "10.204.0.2:53".
  std::string text() const;

  struct Sockets;  // the system's side, defined where the sockets are

 private:
  DnsListener(core::IPv4Bytes address, std::uint16_t port, std::unique_ptr<Sockets> sockets);

  const core::IPv4Bytes address_;
  const std::uint16_t port_;
  std::unique_ptr<Sockets> sockets_;
  std::jthread task_;
};

}  // namespace velmor::names
