/*
 * Opens every carrier of one server port. bindSameport fixes a single port number for TCP and UDP,
 * and a GRE socket is then opened on that same number. Each socket is wrapped in a TlsAcceptor or
 * QuicEndpoint whose callbacks push finished connections, tagged with their carrier, into a
 * bounded queue guarded by mu_. Accept pops from that queue and waits on cv_ when it is empty.
 * Close marks the listener closed, stops the carriers and closes whatever was never taken.
 */
#include "link/listener.h"

#include <cerrno>

#include "core/net.h"
#include "link/gre_conn.h"
#include "link/quic_endpoint.h"
#include "link/tls_acceptor.h"
#include "link/udp_conn.h"

namespace velmor::link {
namespace {

// Tries at picking a port free for TCP that is also free for UDP.
constexpr int kPortAttempts = 20;

struct Sockets {
  std::unique_ptr<core::TcpListener> tcp;
  std::unique_ptr<PacketConn> udp;
  std::uint16_t port = 0;
};

// TCP binds first because only it can draw a free port from "0"; UDP then binds that exact number.
// If UDP finds the number taken, the attempt's TCP listener is released with s and a new port is
// drawn, up to kPortAttempts times, after which the last UDP error is returned.
core::Result<Sockets> bindSameport(const ListenConfig& config, const core::HostPort& hp) {
  core::Error last;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    Sockets s;
    std::string port = hp.port;
    if (config.tcp) {
      auto t = core::TcpListener::Listen(core::JoinHostPort(hp.host, port));
      // A TCP failure is not retried: with an explicit port another draw would not help.
      if (!t) return t.error();
      s.tcp = std::move(*t);
      s.port = s.tcp->Port();
      port = std::to_string(s.port);
    }
    if (config.udp) {
      auto u = ListenUDP(core::JoinHostPort(hp.host, port));
      if (!u) {
        last = u.error();
        // A port drawn for TCP may be taken for UDP: draw again.
        if (hp.port == "0" && config.tcp && u.error().has_code(EADDRINUSE)) continue;
        return last;
      }
      s.port = (*u)->LocalAddr().port();
      s.udp = std::move(*u);
    }
    // With neither TCP nor UDP, no socket fixes the port, so the decimal text is read directly:
    // "4433" gives 4433.
    if (!config.tcp && !config.udp) {
      unsigned v = 0;
      for (char c : hp.port) v = v * 10 + static_cast<unsigned>(c - '0');
      s.port = static_cast<std::uint16_t>(v);
    }
    return s;
  }
  return last;
}

}  // namespace

core::Result<std::unique_ptr<Listener>> Listener::Listen(const ListenConfig& config) {
  if (!config.certificate) return core::Error::New("listen: no server certificate");
  auto hp = core::SplitHostPort(config.address);
  if (!hp) return hp.error();
  // With neither TCP nor UDP to draw a free port, port 0 is refused here rather than left to
  // listenGRE's random draw.
  if (config.gre && !config.tcp && !config.udp && hp->port == "0")
    return core::Error::New("listen: GRE alone needs an explicit port");
  auto sockets = bindSameport(config, *hp);
  if (!sockets) return sockets.error();

  std::unique_ptr<Listener> l(new Listener());
  l->port_ = sockets->port;
  l->address_ =
      core::JoinHostPort(hp->host.empty() ? "0.0.0.0" : hp->host, std::to_string(l->port_));
  std::unique_ptr<PacketConn> gre;
  if (config.gre) {
    auto g = listenGRE(l->address_, false);
    if (!g) return g.error();
    gre = std::move(*g);
  }

  // The callbacks capture a raw pointer; the destructor runs Close, which stops every carrier
  // before the members go away.
  Listener* self = l.get();
  TlsConfig quic{
      .alpn = {config.quic_alpn}, .verify_connection = {}, .certificate = config.certificate};
  TlsConfig tcp{.alpn = {}, .verify_connection = {}, .certificate = config.certificate};
  if (sockets->tcp)
    l->tcp_ = std::make_unique<TlsAcceptor>(std::move(sockets->tcp), tcp,
                                            [self](auto c) { self->push(std::move(c), "tcp"); });
  if (sockets->udp)
    l->udp_ = QuicEndpoint::Server(
        std::move(sockets->udp), quic, [self](auto c) { self->push(std::move(c), "udp"); },
        config.on_datagram ? QuicEndpoint::ForeignFn([fn = config.on_datagram](
                                                          core::ByteView d, const UdpAddr& from) {
          fn(d, from.String());
        })
                           : QuicEndpoint::ForeignFn());
  if (gre)
    l->gre_ = QuicEndpoint::Server(std::move(gre), quic,
                                   [self](auto c) { self->push(std::move(c), "gre"); });
  return l;
}

Listener::~Listener() { Close(); }

void Listener::push(std::unique_ptr<core::Conn> conn, const char* carrier) {
  std::unique_lock lock(mu_);
  // When the listener is closed or the queue is full, the connection is closed outside the lock,
  // so its Close never runs while holding mu_.
  if (closed_ || queue_.size() >= kMaxAcceptQueue) {
    lock.unlock();
    conn->Close();
    return;
  }
  queue_.push_back(Accepted{std::move(conn), carrier});
  cv_.notify_one();
}

core::Result<Accepted> Listener::Accept(const core::Context& ctx) {
  // The cancel hook notifies under mu_, so it cannot fire between Accept's predicate check and its
  // wait and be missed.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty() || ctx.Done(); });
  if (auto e = ctx.Err()) return e;
  // The context's error takes precedence; a closed listener reports ErrClosed, because Close
  // empties the queue.
  if (queue_.empty()) return core::ErrClosed();
  Accepted a = std::move(queue_.front());
  queue_.pop_front();
  return a;
}

void Listener::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  if (tcp_) tcp_->Stop();
  // Each QUIC endpoint is stopped before its socket is closed.
  for (auto* ep : {udp_.get(), gre_.get()}) {
    if (!ep) continue;
    ep->Stop();
    ep->socket().Close();
  }
  // The leftover connections are taken under the lock and closed outside it.
  std::deque<Accepted> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  for (auto& a : left) a.conn->Close();
}

}  // namespace velmor::link
