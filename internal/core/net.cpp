/*
 * Handles TCP addresses and connections on socket descriptors. SplitHostPort, ParsePort and
 * ParseSockaddr turn "host:port" text into a socket address for both Listen and DialTcp. DialTcp
 * falls back to getaddrinfo when the host is not a literal IP. Connects are finished by polling in
 * short slices, so the Context's cancellation and deadline are honoured. TcpListener::Accept waits
 * on the listening socket and a Wake descriptor together, and Close signals that descriptor to end
 * a blocked Accept.
 */
#include "core/net.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace velmor::core {
namespace {

// Waits for a non-blocking connect to finish, honouring ctx.
Error finish_connect(const Context& ctx, int fd) {
  for (;;) {
    if (auto e = ctx.Err()) return e;
    // Polls in slices of at most 50 ms, so a cancelled ctx is noticed even without a deadline.
    // With a deadline, the slice shrinks to the time left, rounded up: 12.3 ms left gives 13.
    int slice = 50;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
      if (left <= 0) return ErrContextDeadline();
      slice = static_cast<int>(std::min<long long>(slice, left));
    }
    pollfd p = PollFd(fd, POLLOUT);
    int rc = ::poll(&p, 1, slice);
    // A timeout (rc == 0) or EINTR loops back to the ctx check.
    if (rc < 0 && errno != EINTR) return Error::System("poll", errno);
    if (rc > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Error::System("connect", err);
      return {};
    }
  }
}

Result<std::unique_ptr<FdConn>> dial_one(const Context& ctx, const sockaddr* sa, socklen_t len) {
  UniqueFd fd = OpenSocket(sa->sa_family, SOCK_STREAM);
  if (!fd.valid()) return Error::System("socket", errno);
  // A connect that cannot finish at once reports EINPROGRESS. Other errors end the attempt, and fd
  // closes itself on every early return.
  if (::connect(fd.get(), sa, len) != 0) {
    if (errno != EINPROGRESS) return Error::System("connect", errno);
    if (auto e = finish_connect(ctx, fd.get())) return e;
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return FdConn::Adopt(std::move(fd));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) {
    return Error::New("address " + std::string(address) + ": " + why);
  };
  // The last colon separates the port. "[::1]:80" gives host "::1" and port "80", "::1:80" without
  // brackets fails with too many colons, and "host:" yields an empty port that ParsePort rejects
  // later.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Refuses anything between ']' and the port colon, such as "[::1]x:80".
    if (close + 1 != colon) return fail("missing port in address");
    hp.host = std::string(address.substr(1, close - 1));
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits, so empty text, signs, spaces, trailing characters and "65536"
  // all fail, while "080" gives 80.
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535)
    return Error::New("invalid port \"" + std::string(text) + "\"");
  return static_cast<std::uint16_t>(v);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 host, which gets brackets so that SplitHostPort can split the result
  // again.
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::optional<IPv4Bytes> ParseIPv4Bytes(std::string_view text) {
  IPv4Bytes a{};
  // inet_pton needs a NUL-terminated string, hence the copy; it returns 1 only for a valid
  // address.
  if (::inet_pton(AF_INET, std::string(text).c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IPv6Bytes> ParseIPv6Bytes(std::string_view text) {
  IPv6Bytes a{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

std::string IPv4Text(const IPv4Bytes& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, address.data(), text, sizeof text);
  return text;
}

bool IsIPv4Mapped(const IPv6Bytes& address) {
  // Ten zero bytes followed by 0xff 0xff form the ::ffff:a.b.c.d prefix.
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
}

std::optional<IPv4Bytes> ParseIPv4OrMapped(std::string_view text) {
  if (auto v4 = ParseIPv4Bytes(text)) return v4;
  auto v6 = ParseIPv6Bytes(text);
  if (!v6 || !IsIPv4Mapped(*v6)) return std::nullopt;
  IPv4Bytes out{};
  std::memcpy(out.data(), v6->data() + 12, 4);
  return out;
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  // The length checks keep the casts from reading past what the caller supplied. Any other family
  // gives an empty string.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return {};
}

Result<sockaddr_storage> ParseSockaddr(std::string_view host, std::uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  std::string h(host);
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first, then IPv6. A host name fails both, which DialTcp takes as the cue to look
  // it up. ss is zeroed, so fields left unset stay 0.
  if (::inet_pton(AF_INET, h.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return ss;
  }
  if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return ss;
  }
  return Error::New("invalid IP address \"" + h + "\"");
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto port = ParsePort(hp->port);
  if (!port) return port.error();
  socklen_t len = 0;
  // An empty host, as in ":8080", binds the IPv4 wildcard only.
  auto sa = ParseSockaddr(hp->host.empty() ? "0.0.0.0" : hp->host, *port, &len);
  if (!sa) return sa.error();
  UniqueFd fd = OpenSocket(sa->ss_family, SOCK_STREAM);
  if (!fd.valid()) return Error::System("socket", errno);
  SetListenerAddressRules(fd.get());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*sa), len) != 0)
    return Error::System("listen tcp " + std::string(address), errno);
  if (::listen(fd.get(), 512) != 0) return Error::System("listen", errno);
  auto wake = Wake::Create();
  if (!wake) return wake.error();
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(fd), std::move(*wake)));
}

Result<std::unique_ptr<FdConn>> TcpListener::Accept(const Context& ctx) {
  // Cancelling ctx calls Close, which wakes the poll below; stop stays in scope for the whole
  // call.
  auto stop = ctx.OnCancel([this] { Close(); });
  for (;;) {
    int c = AcceptSocket(fd_.get());
    if (c >= 0) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return FdConn::Adopt(UniqueFd(c));
    }
    // ECONNABORTED means a peer gave up before being accepted, so the next connection is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::System("accept", errno);
    pollfd fds[2] = {PollFd(fd_.get(), POLLIN), PollFd(wake_.fd(), POLLIN)};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::System("poll", errno);
    // The wake descriptor firing ends the wait, with ctx's error if it was cancelled and ErrClosed
    // otherwise.
    if (fds[1].revents) {
      if (auto e = ctx.Err()) return e;
      return ErrClosed();
    }
  }
}

// Only signals the wake descriptor; fd_ stays open here.
void TcpListener::Close() { wake_.Signal(); }

// getsockname reports the bound address, so a listener on port 0 shows the port actually chosen.
std::string TcpListener::Address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::uint16_t TcpListener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // Families other than IPv6 are read as IPv4.
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Result<std::unique_ptr<FdConn>> DialTcp(const Context& ctx, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto port = ParsePort(hp->port);
  if (!port) return port.error();
  socklen_t len = 0;
  if (auto sa = ParseSockaddr(hp->host, *port, &len)) {
    auto c = dial_one(ctx, reinterpret_cast<sockaddr*>(&*sa), len);
    if (!c) return Error::Wrap("dial tcp " + std::string(address), c.error());
    return c;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The zeroed hints leave the family unspecified, so both IPv4 and IPv6 results come back. The
  // lookup itself does not consult ctx.
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0)
    return Error::New("dial tcp " + std::string(address) + ": lookup " + hp->host + ": " +
                      ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
  Error last = Error::New("no addresses");
  // Addresses are tried in the order returned, and the loop stops early once ctx is done. The last
  // failure is the one wrapped, and "no addresses" remains only when the list is empty.
  for (auto* ai = list; ai; ai = ai->ai_next) {
    auto c = dial_one(ctx, ai->ai_addr, ai->ai_addrlen);
    if (c) return c;
    last = c.error();
    if (ctx.Done()) break;
  }
  return Error::Wrap("dial tcp " + std::string(address), last);
}

}  // namespace velmor::core
