/*
 * Runs TLS over any Conn, with GnuTLS reaching the underlying connection through callbacks bound
 * to this object. attachTransport routes pull and push here. pull serves reads from a small buffer
 * where it can, records underlying failures in read_err_ and write_err_, and reports them to
 * GnuTLS as errno values. Client and Server build a session and run a handshake bounded by the
 * context. AdoptEstablished takes over a session someone else completed. Read and Write translate
 * GnuTLS codes back into core errors, preferring the recorded underlying failure. Close sends
 * close_notify only when no writer holds the write lock, then closes the underlying conn.
 */
#include "link/tls_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/close_on_cancel.h"

namespace velmor::link {
namespace {

// How long Close waits to hand its close_notify to the underlying connection.
constexpr auto kCloseNotifyTimeout = std::chrono::milliseconds(500);

// One read from the underlying connection: a full-size record with its header and overhead.
constexpr std::size_t kPullBytes = 18 * 1024;

}  // namespace

// Each connection starts with its own hooks; AdoptEstablished replaces them with the ones used
// during its handshake.
TlsConn::TlsConn(std::unique_ptr<core::Conn> raw, const TlsConfig& config)
    : raw_(std::move(raw)), config_(config), hooks_(std::make_unique<TlsSessionHooks>()) {}

TlsConn::~TlsConn() = default;

void TlsConn::attachTransport() {
  gnutls_session_t s = session_->get();
  // GnuTLS hands this pointer back to pull and push, which cast it to TlsConn.
  gnutls_transport_set_ptr(s, this);
  gnutls_transport_set_pull_function(s, reinterpret_cast<gnutls_pull_func>(&TlsConn::pull));
  gnutls_transport_set_push_function(s, reinterpret_cast<gnutls_push_func>(&TlsConn::push));
  gnutls_transport_set_pull_timeout_function(
      s, reinterpret_cast<gnutls_pull_timeout_func>(&TlsConn::pullTimeout));
}

// Reading: the underlying Read blocks until data, a deadline or Close. A passed deadline is
// reported as EAGAIN so that the session stays usable for a later read.
ssize_t TlsConn::pull(void* self, void* buf, std::size_t len) {
  auto* c = static_cast<TlsConn*>(self);
  // The buffer is refilled only when it is empty and GnuTLS asks for less than a whole pull. For
  // example, a 5-byte header request triggers one Read that may return 1200 bytes. The header is
  // served from that, the next 1195-byte request takes the rest, and the buffer is then freed.
  if (c->pulled_off_ == c->pulled_len_ && len < kPullBytes) {
    if (!c->pulled_) c->pulled_.reset(new std::uint8_t[kPullBytes]);
    auto n = c->raw_->Read({c->pulled_.get(), kPullBytes});
    if (!n) {
      c->pulled_.reset();
      return c->pullFailed(n.error());
    }
    c->pulled_len_ = *n;
    c->pulled_off_ = 0;
  }
  if (c->pulled_off_ < c->pulled_len_) {
    std::size_t n = std::min(len, c->pulled_len_ - c->pulled_off_);
    std::memcpy(buf, c->pulled_.get() + c->pulled_off_, n);
    c->pulled_off_ += n;
    if (c->pulled_off_ == c->pulled_len_) {
      c->pulled_.reset();  // a connection at rest holds no buffer
      c->pulled_off_ = c->pulled_len_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
  // Reached for requests of at least kPullBytes with nothing buffered, or when the buffering Read
  // returned zero bytes.
  auto n = c->raw_->Read({static_cast<std::uint8_t*>(buf), len});
  if (n) return static_cast<ssize_t>(*n);
  return c->pullFailed(n.error());
}

ssize_t TlsConn::pullFailed(const core::Error& e) {
  // End of stream is reported as a zero-length pull, which GnuTLS takes as the transport's end.
  if (e.is(core::ErrEOF())) return 0;
  read_err_ = e;
  // Told through the session, not errno: GnuTLS on Windows reads the reason of a failed pull from
  // Winsock's last error unless the session carries one.
  gnutls_transport_set_errno(session_->get(), e.is(core::ErrDeadlineExceeded()) ? EAGAIN : EIO);
  return -1;
}

ssize_t TlsConn::push(void* self, const void* buf, std::size_t len) {
  auto* c = static_cast<TlsConn*>(self);
  auto n = c->raw_->Write({static_cast<const std::uint8_t*>(buf), len});
  if (n) return static_cast<ssize_t>(*n);
  // Recorded so that Write and handshakeError can return the underlying error instead of a generic
  // push error.
  c->write_err_ = n.error();
  gnutls_transport_set_errno(c->session_->get(), EIO);
  return -1;
}

// The pull function itself waits (bounded by the underlying deadlines), so there is always
// "something to read" as far as GnuTLS's own timeouts are concerned.
int TlsConn::pullTimeout(void*, unsigned) { return 1; }

core::Result<std::unique_ptr<TlsConn>> TlsConn::Client(const core::Context& ctx,
                                                       std::unique_ptr<core::Conn> raw,
                                                       const TlsConfig& config) {
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(raw), config));
  // The session is built from c->config_ rather than config because the hooks keep a pointer to
  // the check, and that copy lives as long as the connection.
  auto s = TlsSession::Client(c->config_, TlsSession::Carrier::tcp, c->hooks_.get());
  if (!s) {
    // A failed session setup closes raw, matching the handshake's failure paths.
    c->raw_->Close();
    return s.error();
  }
  c->session_ = std::move(*s);
  return handshake(ctx, std::move(c));
}

core::Result<std::unique_ptr<TlsConn>> TlsConn::Server(const core::Context& ctx,
                                                       std::unique_ptr<core::Conn> raw,
                                                       const TlsConfig& config) {
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(raw), config));
  auto s = TlsSession::Server(c->config_, TlsSession::Carrier::tcp, c->hooks_.get());
  if (!s) {
    c->raw_->Close();
    return s.error();
  }
  c->session_ = std::move(*s);
  return handshake(ctx, std::move(c));
}

std::unique_ptr<TlsConn> TlsConn::AdoptEstablished(std::unique_ptr<TlsSession> session,
                                                   std::unique_ptr<TlsSessionHooks> hooks,
                                                   std::unique_ptr<core::Conn> raw) {
  // An adopted connection gets an empty config; its check already ran during the completed
  // handshake.
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(raw), TlsConfig{}));
  c->hooks_ = std::move(hooks);
  c->session_ = std::move(session);
  // Points the session at the hooks this connection now owns, which verifyPeer reads.
  gnutls_session_set_ptr(c->session_->get(), c->hooks_.get());
  c->attachTransport();
  return c;
}

core::Result<std::unique_ptr<TlsConn>> TlsConn::handshake(const core::Context& ctx,
                                                          std::unique_ptr<TlsConn> c) {
  c->attachTransport();
  // GnuTLS's own handshake timer is turned off; the context deadline, set on raw below, bounds the
  // handshake through pull.
  gnutls_handshake_set_timeout(c->session_->get(), 0);
  core::Conn* raw = c->raw_.get();
  if (auto d = ctx.Deadline()) raw->SetDeadline(*d);
  int rc = 0;
  {
    core::CloseOnCancel stop(ctx, raw);
    // Non-fatal codes are retried, but EAGAIN stops the loop because pull only reports it once the
    // deadline has passed.
    do {
      rc = gnutls_handshake(c->session_->get());
    } while (rc < 0 && !gnutls_error_is_fatal(rc) && !ctx.Done() && rc != GNUTLS_E_AGAIN);
  }
  // A cancelled or expired context wins over whatever code the handshake returned.
  if (auto e = ctx.Err()) {
    raw->Close();
    return e;
  }
  if (rc < 0) {
    auto e = c->handshakeError(rc);
    raw->Close();
    return e;
  }
  // Clears the handshake deadline so later reads and writes are bounded only by deadlines set
  // through the Set methods.
  raw->SetDeadline({});
  return c;
}

core::Error TlsConn::handshakeError(int rc) {
  // A refusal by the configured check is returned as it is.
  if (hooks_->failure) return hooks_->failure;
  // GnuTLS refuses a server without a certificate before any check runs; let the check say so.
  if (!hooks_->check_ran && config_.verify_connection &&
      (rc == GNUTLS_E_NO_CERTIFICATE_FOUND || rc == GNUTLS_E_CERTIFICATE_REQUIRED)) {
    // The check sees an empty chain and may supply its own error.
    if (auto e = config_.verify_connection({})) return e;
  }
  if (rc == GNUTLS_E_AGAIN && read_err_) return core::Error::Wrap("tls handshake", read_err_);
  if (rc == GNUTLS_E_PULL_ERROR && read_err_) return core::Error::Wrap("tls handshake", read_err_);
  if (rc == GNUTLS_E_PUSH_ERROR && write_err_)
    return core::Error::Wrap("tls handshake", write_err_);
  // A peer that closes during the handshake is reported as end of stream.
  if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH)
    return core::Error::Wrap("tls handshake", core::ErrEOF());
  std::string text = std::string("tls handshake: ") + gnutls_strerror(rc);
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED)
    text += std::string(" (") + gnutls_alert_get_name(gnutls_alert_get(session_->get())) + ")";
  return core::Error::New(text);
}

core::Result<std::size_t> TlsConn::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    // Checked both before and after the receive, so that a receive failing because Close shut the
    // conn from another task reports ErrClosed.
    if (closed_) return core::ErrClosed();
    ssize_t n = gnutls_record_recv(session_->get(), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return core::ErrEOF();
    if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_REHANDSHAKE) continue;
    if (closed_) return core::ErrClosed();
    // The recorded underlying error is returned as it is, so a passed read deadline reads as
    // ErrDeadlineExceeded.
    if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_PULL_ERROR) && read_err_) return read_err_;
    return gnutlsError("tls read", static_cast<int>(n));
  }
}

core::Result<std::size_t> TlsConn::Write(core::ByteView buf) {
  // Holds write_mu_ for the whole buffer so that records from two writers never interleave;
  // partial sends loop until every byte is accepted.
  std::lock_guard lock(write_mu_);
  std::size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return core::ErrClosed();
    ssize_t n = gnutls_record_send(session_->get(), buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (closed_) return core::ErrClosed();
    if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_PUSH_ERROR) && write_err_) return write_err_;
    return gnutlsError("tls write", static_cast<int>(n));
  }
  return done;
}

core::Error TlsConn::Close() {
  // Only the first Close runs the shutdown; later calls return ErrClosed.
  if (closed_.exchange(true)) return core::ErrClosed();
  // A writer blocked on a full connection holds the lock; then the peer gets no close_notify.
  if (write_mu_.try_lock()) {
    // The close_notify may block for at most kCloseNotifyTimeout, and raw is closed whether it was
    // sent or not.
    raw_->SetWriteDeadline(core::Clock::now() + kCloseNotifyTimeout);
    gnutls_bye(session_->get(), GNUTLS_SHUT_WR);
    write_mu_.unlock();
  }
  return raw_->Close();
}

// Deadlines go to raw, where they bound every pull and push GnuTLS makes.
core::Error TlsConn::SetReadDeadline(core::Clock::time_point t) { return raw_->SetReadDeadline(t); }
core::Error TlsConn::SetWriteDeadline(core::Clock::time_point t) {
  return raw_->SetWriteDeadline(t);
}
std::string TlsConn::LocalAddress() const { return raw_->LocalAddress(); }
std::string TlsConn::RemoteAddress() const { return raw_->RemoteAddress(); }

}  // namespace velmor::link
