#include "link/tls_acceptor.h"

#include <cerrno>
#include <list>
#include <vector>

#include "core/fd_conn.h"
#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "link/tls_conn.h"
#include "link/tls_session.h"

namespace velmor::link {
namespace {

// How long accepting rests after the process ran out of descriptors or memory.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

}  // namespace

struct TlsAcceptor::Pending {
  core::UniqueFd fd;
  std::unique_ptr<TlsSessionHooks> hooks;
  std::unique_ptr<TlsSession> session;
  core::Clock::time_point deadline;
};

TlsAcceptor::TlsAcceptor(std::unique_ptr<core::TcpListener> listener, TlsConfig config,
                         AcceptFn on_accept)
    : listener_(std::move(listener)), config_(std::move(config)), on_accept_(std::move(on_accept)) {
  // Without one the loop still sees stop_ within a second.
  if (auto wake = core::Wake::Create()) wake_ = std::move(*wake);
  thread_ = std::thread([this] { loop(); });
}

TlsAcceptor::~TlsAcceptor() { Stop(); }

void TlsAcceptor::Stop() {
  stop_ = true;
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
}

// The acceptor task: one per listener.
void TlsAcceptor::loop() {
  std::list<Pending> pending;
  // While the process is out of descriptors (or memory) the listener stays readable and accept
  // keeps failing; it rests until then instead of spinning.
  core::Clock::time_point accept_resumes{};
  while (!stop_) {
    auto now = core::Clock::now();
    short accept_events = now >= accept_resumes ? POLLIN : 0;
    std::vector<pollfd> fds = {core::PollFd(listener_->fd(), accept_events),
                               core::PollFd(wake_.fd(), POLLIN)};
    auto until = now + std::chrono::seconds(1);
    if (!accept_events) until = std::min(until, accept_resumes);
    for (auto& p : pending) {
      short ev = gnutls_record_get_direction(p.session->get()) ? POLLOUT : POLLIN;
      fds.push_back(core::PollFd(p.fd.get(), ev));
      until = std::min(until, p.deadline);
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(ms, 0)));
    if (rc < 0 && errno != EINTR) return;
    if (stop_) return;

    // Step the handshakes that can move, drop the ones out of time.
    now = core::Clock::now();
    std::size_t i = 2;
    for (auto it = pending.begin(); it != pending.end(); ++i) {
      bool ready = fds[i].revents != 0;
      if (!ready && now < it->deadline) {
        ++it;
        continue;
      }
      int hs = ready ? gnutls_handshake(it->session->get()) : GNUTLS_E_TIMEDOUT;
      if (hs == GNUTLS_E_AGAIN || hs == GNUTLS_E_INTERRUPTED ||
          (hs < 0 && !gnutls_error_is_fatal(hs) && hs != GNUTLS_E_TIMEDOUT)) {
        ++it;
        continue;
      }
      if (hs == 0) {
        auto fdconn = core::FdConn::Adopt(std::move(it->fd));
        if (fdconn)
          on_accept_(TlsConn::AdoptEstablished(std::move(it->session), std::move(it->hooks),
                                               std::move(*fdconn)));
      }
      it = pending.erase(it);
    }

    // New connections.
    if (fds[0].revents) {
      for (;;) {
        int c = core::AcceptSocket(listener_->fd());
        if (c < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accept_resumes = core::Clock::now() + kAcceptRest;
          break;
        }
        core::UniqueFd fd(c);
        if (pending.size() >= kMaxPendingHandshakes) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        (void)core::SetSendBuffer(c, kSendBufferBytes);  // what the system allows is enough
        Pending p;
        p.hooks = std::make_unique<TlsSessionHooks>();
        auto s = TlsSession::Server(config_, TlsSession::Carrier::tcp, p.hooks.get());
        if (!s) continue;
        p.session = std::move(*s);
        gnutls_transport_set_int(p.session->get(), c);
        p.fd = std::move(fd);
        p.deadline = core::Clock::now() + kHandshakeTimeout;
        // Start at once: the client may already have sent its hello.
        int hs = gnutls_handshake(p.session->get());
        if (hs < 0 && gnutls_error_is_fatal(hs)) continue;
        if (hs == 0) {
          if (auto fdconn = core::FdConn::Adopt(std::move(p.fd)))
            on_accept_(TlsConn::AdoptEstablished(std::move(p.session), std::move(p.hooks),
                                                 std::move(*fdconn)));
          continue;
        }
        pending.push_back(std::move(p));
      }
    }
  }
}

}  // namespace velmor::link
