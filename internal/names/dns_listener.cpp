#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "core/wake.h"
#include "names/datagram.h"
#include "names/dns_listener.h"
#include "names/responder.h"

namespace velmor::names {

struct DnsListener::Sockets {
  core::UniqueFd udp, tcp;
  core::Wake wake;
  std::shared_ptr<CurrentZone> zone;
  core::IPv4Bytes address{};
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// The largest query read over UDP; anything longer is no query of ours.
constexpr std::size_t kMaxUdpQueryBytes = 4096;
// Datagrams handled per wake-up before the TCP side gets its turn.
constexpr int kDatagramsPerRound = 64;
constexpr int kPollSliceMs = 1000;
constexpr int kListenBacklog = 16;

struct TcpConnection {
  core::UniqueFd fd;
  core::Bytes in, out;
  SteadyClock::time_point lastActive;
};

sockaddr_in socketAddress(const core::IPv4Bytes& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.data(), address.size());
  return sa;
}

core::IPv4Bytes addressOf(const sockaddr_in& sa) {
  core::IPv4Bytes out;
  std::memcpy(out.data(), &sa.sin_addr, out.size());
  return out;
}

// This computer's own queries only: loopback, or the listener's address as the source the
// system picks for a query sent to it.
bool fromThisComputer(const sockaddr_in& from, const core::IPv4Bytes& own) {
  const core::IPv4Bytes source = addressOf(from);
  return source[0] == 127 || source == own;
}

core::Result<core::UniqueFd> bound(int type, const sockaddr_in& sa, const std::string& what) {
  core::UniqueFd fd = core::OpenSocket(AF_INET, type);
  if (!fd.valid()) return core::Error::System(what + ": socket", errno);
  // A TCP listener opened again right after the last one closed (a new address, a restart) must
  // not wait out the old connections' TIME_WAIT. UDP never shares: two responders on one port
  // would split the queries between them.
  if (type == SOCK_STREAM) core::SetListenerAddressRules(fd.get());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return core::Error::System(what, errno);
  return fd;
}

void serveDatagrams(DnsListener::Sockets& s, const Zone& zone) {
  std::vector<std::uint8_t> buffer(kMaxUdpQueryBytes);
  for (int i = 0; i < kDatagramsPerRound; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const long n = ReceiveDatagram(s.udp.get(), buffer, from, fromLength);
    if (n < 0) return;  // drained (or a passing error the next round sees again)
    if (static_cast<std::size_t>(n) > buffer.size() || from.sin_family != AF_INET) continue;
    if (!fromThisComputer(from, s.address)) continue;
    const core::ByteView query(buffer.data(), static_cast<std::size_t>(n));
    const core::Bytes answer = Answer(zone, query, query.size());
    if (answer.empty()) continue;
    // The socket never blocks: an answer that finds no room is dropped, and the asker repeats.
    ::sendto(s.udp.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             fromLength);
  }
}

void acceptConnections(DnsListener::Sockets& s, std::vector<TcpConnection>& connections) {
  while (connections.size() < kMaxTcpConnections) {
    const int fd = core::AcceptSocket(s.tcp.get());
    if (fd < 0) return;
    core::UniqueFd conn(fd);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || !fromThisComputer(peer, s.address))
      continue;
    connections.push_back({std::move(conn), {}, {}, SteadyClock::now()});
  }
}

// Reads what came, answers every whole message and writes what it can; false when the
// connection is done (closed by the peer, broken, or sending what is no query).
bool serveConnection(TcpConnection& c, const Zone& zone) {
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    c.in.insert(c.in.end(), chunk, chunk + n);
    c.lastActive = SteadyClock::now();
    if (c.in.size() > 2 + kTcpMessageBytes + sizeof chunk) return false;
  }
  while (c.in.size() >= 2) {
    const std::size_t length = core::get_be16(c.in.data());
    if (c.in.size() < 2 + length) break;
    const core::Bytes answer =
        Answer(zone, core::ByteView(c.in.data() + 2, length), kTcpMessageBytes);
    c.in.erase(c.in.begin(), c.in.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    if (answer.empty()) return false;
    const std::size_t at = c.out.size();
    c.out.resize(at + 2);
    core::put_be16(c.out.data() + at, static_cast<std::uint16_t>(answer.size()));
    c.out.insert(c.out.end(), answer.begin(), answer.end());
  }
  while (!c.out.empty()) {
    const long n = core::SendStream(c.fd.get(), c.out.data(), c.out.size());
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  return true;
}

// The listener's task: until the wake-up is signalled.
void serve(DnsListener::Sockets& s) {
  std::vector<TcpConnection> connections;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back(core::PollFd(s.wake.fd(), POLLIN));
    fds.push_back(core::PollFd(s.udp.get(), POLLIN));
    fds.push_back(core::PollFd(
        s.tcp.get(), static_cast<short>(connections.size() < kMaxTcpConnections ? POLLIN : 0)));
    for (const auto& c : connections)
      fds.push_back(
          core::PollFd(c.fd.get(), static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT))));
    if (::poll(fds.data(), fds.size(), kPollSliceMs) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    const std::shared_ptr<const Zone> zone = s.zone->get();
    if (fds[1].revents & POLLIN) serveDatagrams(s, *zone);
    const auto now = SteadyClock::now();
    std::vector<TcpConnection> kept;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      auto& c = connections[i];
      const bool ready = fds[3 + i].revents != 0;
      if (ready && !serveConnection(c, *zone)) continue;
      if (!ready && now - c.lastActive > kTcpIdleLimit) continue;
      kept.push_back(std::move(c));
    }
    connections = std::move(kept);
    if (fds[2].revents & POLLIN) acceptConnections(s, connections);
  }
}

}  // namespace

core::Result<std::unique_ptr<DnsListener>> DnsListener::Open(const core::IPv4Bytes& address,
                                                             std::uint16_t port,
                                                             std::shared_ptr<CurrentZone> zone) {
  const std::string where = core::IPv4Text(address) + ":" + std::to_string(port);
  auto sockets = std::make_unique<Sockets>();
  sockets->zone = std::move(zone);
  sockets->address = address;
  auto udp = bound(SOCK_DGRAM, socketAddress(address, port), "listen udp " + where);
  if (!udp) return udp.error();
  sockets->udp = std::move(*udp);
  if (port == 0) {  // TCP takes the port UDP was given
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getsockname(sockets->udp.get(), reinterpret_cast<sockaddr*>(&sa), &length);
    port = ntohs(sa.sin_port);
  }
  const std::string tcpWhere = core::IPv4Text(address) + ":" + std::to_string(port);
  auto tcp = bound(SOCK_STREAM, socketAddress(address, port), "listen tcp " + tcpWhere);
  if (!tcp) return tcp.error();
  if (::listen(tcp->get(), kListenBacklog) != 0)
    return core::Error::System("listen tcp " + tcpWhere, errno);
  sockets->tcp = std::move(*tcp);
  auto wake = core::Wake::Create();
  if (!wake) return core::Error::Wrap("listener wake-up", wake.error());
  sockets->wake = std::move(*wake);
  return std::unique_ptr<DnsListener>(new DnsListener(address, port, std::move(sockets)));
}

DnsListener::DnsListener(core::IPv4Bytes address, std::uint16_t port,
                         std::unique_ptr<Sockets> sockets)
    : address_(address), port_(port), sockets_(std::move(sockets)) {
  task_ = std::jthread([s = sockets_.get()] { serve(*s); });
}

DnsListener::~DnsListener() {
  sockets_->wake.Signal();
  if (task_.joinable()) task_.join();
}

std::string DnsListener::text() const {
  return core::IPv4Text(address_) + ":" + std::to_string(port_);
}

}  // namespace velmor::names
