/*
 * Runs the client side of a SOCKS5 CONNECT over a connection that is already open. greet
 * negotiates a single method and, when credentials are set, sends them. destination encodes the
 * target, and readReply checks the proxy's answer and reads past its bound address. The steps must
 * run in that order on the same conn, and each one reads exactly the bytes of its reply. Method or
 * credential refusals map to ErrProxyAuth(), other refusals map to ErrProxyRejected(), and I/O
 * errors pass through unchanged.
 */
#include "dial/socks5.h"

#include <cstring>

#include "core/net.h"
#include "dial/proxy_errors.h"

namespace velmor::dial {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodPassword = 2;
constexpr std::uint8_t kPasswordVersion = 1;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kAddressIPv4 = 1;
constexpr std::uint8_t kAddressName = 3;
constexpr std::uint8_t kAddressIPv6 = 4;

core::Error send(core::Conn& conn, const core::Bytes& msg) {
  auto w = conn.Write(msg);
  return w ? core::Error() : w.error();
}

core::Error greet(core::Conn& conn, const ProxySettings& proxy) {
  // A password without a user name still selects the password method and sends an empty user name.
  bool password = !proxy.Username.empty() || !proxy.Password.empty();
  std::uint8_t method = password ? kMethodPassword : kMethodNone;
  // The greeting offers only one method, so the proxy must choose exactly that one. Any other
  // choice, including 0xFF for no acceptable method, counts as an authentication failure.
  if (auto e = send(conn, {kVersion, 1, method})) return e;
  std::uint8_t reply[2];
  if (auto e = core::ReadFull(conn, reply)) return e;
  if (reply[0] != kVersion || reply[1] != method) return ErrProxyAuth();
  if (!password) return {};
  // Both fit in one length byte: Validate refuses longer ones.
  core::Bytes auth = {kPasswordVersion, static_cast<std::uint8_t>(proxy.Username.size())};
  auth.insert(auth.end(), proxy.Username.begin(), proxy.Username.end());
  auth.push_back(static_cast<std::uint8_t>(proxy.Password.size()));
  auth.insert(auth.end(), proxy.Password.begin(), proxy.Password.end());
  if (auto e = send(conn, auth)) return e;
  if (auto e = core::ReadFull(conn, reply)) return e;
  // A successful credentials reply carries subnegotiation version 1 and status 0.
  if (reply[0] != 1 || reply[1] != 0) return ErrProxyAuth();
  return {};
}

// The destination part of the request: address type, address, port.
core::Result<core::Bytes> destination(std::string_view address) {
  auto hp = core::SplitHostPort(address);
  if (!hp) return hp.error();
  auto port = core::ParsePort(hp->port);
  if (!port || *port == 0) return core::Error::New("invalid server port");
  core::Bytes out;
  if (auto v4 = core::ParseIPv4Bytes(hp->host)) {
    out.push_back(kAddressIPv4);
    out.insert(out.end(), v4->begin(), v4->end());
  } else if (auto v6 = core::ParseIPv6Bytes(hp->host)) {
    if (core::IsIPv4Mapped(*v6)) {
      out.push_back(kAddressIPv4);
      out.insert(out.end(), v6->begin() + 12, v6->end());
    } else {
      out.push_back(kAddressIPv6);
      out.insert(out.end(), v6->begin(), v6->end());
    }
  } else {
    // A name is prefixed by one length byte, so at most 255 bytes fit.
    if (hp->host.size() >= 256) return core::Error::New("server hostname too long");
    out.push_back(kAddressName);
    out.push_back(static_cast<std::uint8_t>(hp->host.size()));
    out.insert(out.end(), hp->host.begin(), hp->host.end());
  }
  // The port goes out in network byte order: 443 becomes 0x01 0xBB.
  out.push_back(static_cast<std::uint8_t>(*port >> 8));
  out.push_back(static_cast<std::uint8_t>(*port));
  return out;
}

core::Error readReply(core::Conn& conn) {
  std::uint8_t head[4];
  if (auto e = core::ReadFull(conn, head)) return e;
  // head[1] is the reply code and head[2] the reserved byte; any nonzero value is treated as a
  // refusal.
  if (head[0] != kVersion || head[1] != 0 || head[2] != 0) return ErrProxyRejected();
  std::size_t skip = 0;
  switch (head[3]) {
    case kAddressIPv4:
      skip = 4;
      break;
    case kAddressIPv6:
      skip = 16;
      break;
    case kAddressName: {
      std::uint8_t len;
      if (auto e = core::ReadFull(conn, {&len, 1})) return e;
      skip = len;
      break;
    }
    default:
      return ErrProxyRejected();
  }
  // Big enough for the longest bound name (255 bytes) plus the two port bytes.
  std::uint8_t rest[256 + 2];
  return core::ReadFull(conn, {rest, skip + 2});  // bound address and port, unused
}

}  // namespace

core::Error socksConnect(core::Conn& conn, std::string_view address, const ProxySettings& proxy) {
  if (auto e = greet(conn, proxy)) return e;
  auto dst = destination(address);
  if (!dst) return dst.error();
  core::Bytes request = {kVersion, kCommandConnect, 0};
  request.insert(request.end(), dst->begin(), dst->end());
  if (auto e = send(conn, request)) return e;
  return readReply(conn);
}

}  // namespace velmor::dial
