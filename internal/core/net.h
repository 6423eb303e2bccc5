// Address helpers and plain TCP: host:port parsing and joining, numeric address forms, and
// listening and dialing on stream sockets with deadlines and cancellation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/fd_conn.h"
#include "core/result.h"
#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "core/wake.h"

namespace velmor::core {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port"; fails with "missing port in address" and the like.
Result<HostPort> SplitHostPort(std::string_view address);
// A port written in decimal digits only, 0 to 65535 (0 lets a listener pick a free one; a
// caller that connects refuses it itself); fails with `invalid port "<text>"`.
Result<std::uint16_t> ParsePort(std::string_view text);
// Joins with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Numeric IP addresses as the system's own parser reads them: IPv4 only as four dotted decimal
// numbers, IPv6 in any of its text forms. The bytes are in network order.
using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;
std::optional<IPv4Bytes> ParseIPv4Bytes(std::string_view text);
std::optional<IPv6Bytes> ParseIPv6Bytes(std::string_view text);
// "1.2.3.4".
std::string IPv4Text(const IPv4Bytes& address);
// Whether address is an IPv4 address in its IPv4-mapped IPv6 form (::ffff:1.2.3.4), whose last
// four bytes are then the IPv4 address.
bool IsIPv4Mapped(const IPv6Bytes& address);
// A numeric IPv4 address, also in its IPv4-mapped IPv6 form.
std::optional<IPv4Bytes> ParseIPv4OrMapped(std::string_view text);

// Numeric text of a socket address: "1.2.3.4:5" or "[::1]:5".
std::string SockaddrText(const sockaddr* sa, socklen_t len);

// Parses a numeric IPv4 or IPv6 address with a port into a socket address.
Result<sockaddr_storage> ParseSockaddr(std::string_view host, std::uint16_t port, socklen_t* len);

class TcpListener {
 public:
  // Listens on host:port ("127.0.0.1:0" picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);
  // Waits for one connection, or until ctx is done or Close is called.
  Result<std::unique_ptr<FdConn>> Accept(const Context& ctx = {});
  void Close();
  std::string Address() const;  // the bound address, numeric
  std::uint16_t Port() const;
  int fd() const { return fd_.get(); }

 private:
  TcpListener(UniqueFd fd, Wake wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  UniqueFd fd_;
  Wake wake_;
};

// Connects to a numeric host:port or a name (resolved with getaddrinfo, first that connects).
Result<std::unique_ptr<FdConn>> DialTcp(const Context& ctx, std::string_view address);

}  // namespace velmor::core
