/*
 * Drives one QUIC connection through ngtcp2, with GnuTLS as the TLS layer, carrying a single
 * bidirectional stream whose bytes live in a StreamState shared with the tasks that read and write
 * it. Client or Accept builds the ngtcp2 connection and its TLS session. A loop task then passes
 * packets to Receive, sends through Flush, and runs timers with Expiry and HandleExpiry, until
 * CloseApplication or a failure sets finished_. The library's callbacks run inside those calls and
 * move stream data and acknowledgements into the StreamState under its mutex. Library errors go
 * through failWith, which records the cause on the stream and may leave a closing packet for the
 * next Flush. Connection IDs are reported through the IdHook so the endpoint can route packets to
 * this connection.
 */
#include "link/quic_connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "link/tls_session.h"

namespace velmor::link {
namespace {

// Upper bound on the datagrams one Flush builds, so one busy connection cannot starve the others
// on the same loop; the loop flushes again at once when the bound was reached.
constexpr int kMaxDatagramsPerFlush = 64;
// At most this many unsent chunks are offered to the library per packet write.
constexpr std::size_t kMaxIovecs = 16;

// Nanoseconds since the clock's epoch; Expiry converts the library's deadlines back on the same
// scale.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(core::Clock::now().time_since_epoch())
          .count());
}

ngtcp2_duration ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

// len must not exceed NGTCP2_MAX_CIDLEN; the bytes come from GnuTLS's random generator.
ngtcp2_cid randomCid(std::size_t len) {
  std::uint8_t b[NGTCP2_MAX_CIDLEN];
  gnutls_rnd(GNUTLS_RND_RANDOM, b, len);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, b, len);
  return cid;
}

// The raw ID bytes become a map key as they are, zero bytes included.
std::string cidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The path points into the two UdpAddr objects, so it is valid only while they live; the
// const_cast is needed because ngtcp2 takes non-const pointers.
ngtcp2_path pathOf(const UdpAddr& local, const UdpAddr& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.sa()));
  p.local.addrlen = local.len;
  p.remote.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.sa()));
  p.remote.addrlen = remote.len;
  return p;
}

// Path MTU discovery is off and the packet size is fixed at kInitialPacketSize, so every packet
// fits the stack buffers sized to it below. Connection and stream windows are equal because only
// one stream carries data. Peer unidirectional streams get no data credit.
void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  s.max_tx_udp_payload_size = kInitialPacketSize;
  s.no_pmtud = 1;
  s.handshake_timeout = ns(kHandshakeIdleTimeout);
  s.max_window = kMaxReceiveWindow;
  s.max_stream_window = kMaxReceiveWindow;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = kIncomingBidiStreams;
  p.initial_max_streams_uni = kIncomingUniStreams;
  p.initial_max_data = kMaxReceiveWindow;
  p.initial_max_stream_data_bidi_local = kMaxReceiveWindow;
  p.initial_max_stream_data_bidi_remote = kMaxReceiveWindow;
  p.initial_max_stream_data_uni = 0;
  p.max_idle_timeout = ns(kIdleTimeout);
  p.active_connection_id_limit = 4;
  p.max_datagram_frame_size = 0;  // no datagrams
}

// For example, error code 0x128 gives alert 40 and the text "TLS alert 40 (...)" with GnuTLS's
// name for it.
std::string alertText(std::uint64_t code) {
  // A QUIC CRYPTO_ERROR carries the TLS alert in its low byte.
  unsigned alert = static_cast<unsigned>(code & 0xFF);
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  char buf[96];
  std::snprintf(buf, sizeof buf, "TLS alert %u (%s)", alert, name ? name : "unknown");
  return buf;
}

}  // namespace

// Library-facing state kept behind the public class. The Impl address is the user_data of both
// ngtcp2 and the TLS hooks, so it must stay where Client or Accept placed it.
struct QuicConnection::Impl {
  QuicConnection* owner = nullptr;
  bool server = false;
  TlsConfig config;  // hooks.check points into it
  TlsSessionHooks hooks;
  std::unique_ptr<TlsSession> tls;
  ngtcp2_conn* conn = nullptr;
  IdHook id_hook;
  bool accepted = false;
  core::Error protocol_failure;  // refused by our own checks outside TLS (the protocol name)
  core::Bytes pending_close;     // closing packet built while receiving, sent by the next Flush
  // The stream may be opened now. The library must not be asked to open it from inside one of
  // its callbacks: a stream opened there carries no data until a timer fires.
  bool may_open_stream = false;

  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
  }

  StreamState& stream() { return *owner->stream_; }

  // The error is stored on the stream under its lock for its readers and writers; finished_ then
  // turns Receive, Flush and the expiry calls into no-ops.
  void fail(const core::Error& e) {
    {
      std::lock_guard lock(stream().mu);
      stream().Fail(e);
    }
    owner->finished_ = true;
  }

  // An application close is reported with kind eof, as an end of stream. Codes whose bits above
  // the low byte equal NGTCP2_CRYPTO_ERROR are reported as a refused handshake with the alert
  // named; anything else is reported as a transport error in hex, with the peer's reason text
  // appended when there is one.
  core::Error peerClosedError() {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    char buf[128];
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      std::snprintf(buf, sizeof buf,
                    "quic: the peer closed the connection (application error %llu)",
                    static_cast<unsigned long long>(cc.error_code));
      return core::Error::New(buf + (reason.empty() ? "" : ": " + reason), core::ErrorKind::eof);
    }
    if ((cc.error_code & ~0xFFull) == NGTCP2_CRYPTO_ERROR)
      return core::Error::New("quic: the peer refused the handshake: " + alertText(cc.error_code));
    std::snprintf(buf, sizeof buf, "quic: the peer closed the connection (transport error 0x%llx)",
                  static_cast<unsigned long long>(cc.error_code));
    return core::Error::New(buf + (reason.empty() ? "" : ": " + reason));
  }

  // Ends the connection after the library reported liberr, building the closing packet when
  // the peer should hear of it.
  void failWith(int liberr) {
    // Once finished, later errors are ignored so the first cause is the one kept.
    if (owner->finished_) return;
    switch (liberr) {
      // Draining means the peer already closed, so its reason is reported and nothing is sent
      // back.
      case NGTCP2_ERR_DRAINING:
        return fail(peerClosedError());
      // The connection is already closing: it is only marked finished, with no new error and no
      // packet.
      case NGTCP2_ERR_CLOSING:
        owner->finished_ = true;
        return;
      // Dropped connections, idle timeouts and handshake timeouts end silently, with no closing
      // packet.
      case NGTCP2_ERR_DROP_CONN:
        return fail(core::Error::New("quic: connection dropped"));
      case NGTCP2_ERR_IDLE_CLOSE:
        return fail(core::Error::New("quic: no recent network activity (idle timeout)"));
      case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        return fail(core::Error::New("quic: handshake timed out"));
      default:
        break;
    }
    // Other errors build a CONNECTION_CLOSE, carrying the TLS alert for crypto failures and the
    // library error otherwise. It is stored rather than sent because failWith may run inside
    // Receive, which has no send function.
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    std::uint8_t buf[kInitialPacketSize];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto nw =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &cc, nowTs());
    if (nw > 0) pending_close.assign(buf, buf + nw);
    // The most specific cause wins: the TLS hooks' own refusal, then the protocol-name check, then
    // the TLS alert, then the library's error text.
    if (hooks.failure) return fail(hooks.failure);
    if (protocol_failure) return fail(protocol_failure);
    if (liberr == NGTCP2_ERR_CRYPTO)
      return fail(core::Error::New("quic: TLS handshake failed: " +
                                   alertText(NGTCP2_CRYPTO_ERROR | alert)));
    fail(core::Error::New(std::string("quic: ") + ngtcp2_strerror(liberr)));
  }

  // Only a client opens the stream, and only once, after the handshake or a raised stream limit
  // set may_open_stream. A STREAM_ID_BLOCKED result leaves the flag set, so the next Receive tries
  // again.
  void tryOpenStream() {
    if (!may_open_stream || server || stream().id >= 0) return;
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // the server has not allowed one yet
    if (rv != 0) return;
    std::lock_guard lock(stream().mu);
    stream().id = id;
    stream().ready = true;
    stream().cv.notify_all();
  }

  bool ours(std::int64_t id) {
    std::lock_guard lock(stream().mu);
    return stream().id == id;
  }

  // Library callbacks: they run inside library calls made by the loop task.
  static Impl* of(void* user_data) { return static_cast<Impl*>(user_data); }

  // The TLS layer reaches the ngtcp2 connection through hooks.quic.user_data, which points at this
  // Impl.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Impl*>(ref->user_data)->conn;
  }

  static void randCb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }

  // Each new ID gets a random stateless reset token and is announced to the endpoint so that
  // packets carrying it are routed here.
  static int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                      void* ud) {
    *cid = randomCid(len);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (of(ud)->id_hook) of(ud)->id_hook(cidKey(cid->data, cid->datalen), true);
    return 0;
  }

  static int removeCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    if (of(ud)->id_hook) of(ud)->id_hook(cidKey(cid->data, cid->datalen), false);
    return 0;
  }

  // The client checks that the server chose one of the offered protocol names. Returning
  // CALLBACK_FAILURE makes the library call fail, and failWith then reports protocol_failure. The
  // server side has nothing to check here.
  static int handshakeCompletedCb(ngtcp2_conn*, void* ud) {
    Impl* self = of(ud);
    if (!self->server && !self->config.alpn.empty()) {
      auto chosen = self->tls->SelectedAlpn();
      if (std::find(self->config.alpn.begin(), self->config.alpn.end(), chosen) ==
          self->config.alpn.end()) {
        self->protocol_failure =
            core::Error::New("quic: the server did not accept the application protocol " +
                             self->config.alpn.front());
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    self->may_open_stream = true;
    return 0;
  }

  // Only the flag is set; tryOpenStream opens the stream after the library call returns.
  static int extendStreamsCb(ngtcp2_conn*, std::uint64_t, void* ud) {
    of(ud)->may_open_stream = true;
    return 0;
  }

  // The server adopts the first bidirectional stream the client opens; bit 0x2 marks
  // unidirectional streams. For example, stream 0 is adopted, stream 2 is ignored as
  // unidirectional, and a later stream 4 is ignored because an id is already set. accepted is read
  // once by TakeAccepted.
  static int streamOpenCb(ngtcp2_conn* conn, std::int64_t id, void* ud) {
    Impl* self = of(ud);
    if (!self->server || ngtcp2_conn_is_local_stream(conn, id) || (id & 0x2) != 0) return 0;
    std::lock_guard lock(self->stream().mu);
    if (self->stream().id >= 0) return 0;
    self->stream().id = id;
    self->stream().ready = true;
    self->accepted = true;
    self->stream().cv.notify_all();
    return 0;
  }

  // Bytes for any other stream are dropped. A FIN marks the end so readers can drain rx. The
  // receive window grows only when the reader leaves credit, which Flush applies.
  static int recvStreamDataCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    Impl* self = of(ud);
    std::lock_guard lock(self->stream().mu);
    auto& s = self->stream();
    if (s.id != id) return 0;
    s.rx.insert(s.rx.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
    s.Readable();
    return 0;
  }

  // The acknowledged range is handed to the StreamState, which owns the sent chunks that Flush
  // keeps offering until acknowledged.
  static int ackedCb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                     void* ud, void*) {
    Impl* self = of(ud);
    std::lock_guard lock(self->stream().mu);
    if (self->stream().id == id) self->stream().Acknowledge(offset, len);
    return 0;
  }

  // A close after the FIN leaves the state alone so readers can still drain rx; a close without
  // one fails the stream with kind eof.
  static int streamCloseCb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code,
                           void* ud, void*) {
    Impl* self = of(ud);
    std::lock_guard lock(self->stream().mu);
    if (self->stream().id == id && !self->stream().rx_fin)
      self->stream().Fail(core::Error::New(
          "quic: stream closed (error " + std::to_string(code) + ")", core::ErrorKind::eof));
    return 0;
  }

  static int streamResetCb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                           void* ud, void*) {
    Impl* self = of(ud);
    std::lock_guard lock(self->stream().mu);
    if (self->stream().id == id)
      self->stream().Fail(
          core::Error::New("quic: the peer reset the stream (error " + std::to_string(code) + ")",
                           core::ErrorKind::eof));
    return 0;
  }

  // TLS work is delegated to ngtcp2's crypto helpers. The server needs recv_client_initial; the
  // client needs client_initial and recv_retry.
  static ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = randCb;
    cb.get_new_connection_id = newCidCb;
    cb.remove_connection_id = removeCidCb;
    cb.handshake_completed = handshakeCompletedCb;
    cb.extend_max_local_streams_bidi = extendStreamsCb;
    cb.stream_open = streamOpenCb;
    cb.recv_stream_data = recvStreamDataCb;
    cb.acked_stream_data_offset = ackedCb;
    cb.stream_close = streamCloseCb;
    cb.stream_reset = streamResetCb;
    return cb;
  }
};

// The TLS session is built on the copied m.config so that hooks stay valid after the caller's
// config goes away, and it is attached to the ngtcp2 connection once that exists. Both connection
// IDs are random, with kConnectionIdLength bytes. Only the client sets a keep-alive.
core::Result<std::unique_ptr<QuicConnection>> QuicConnection::Client(const TlsConfig& config,
                                                                     const UdpAddr& local,
                                                                     const UdpAddr& remote) {
  std::unique_ptr<QuicConnection> q(new QuicConnection());
  q->stream_ = std::make_shared<StreamState>();
  q->local_ = local;
  q->remote_ = remote;
  q->impl_ = std::make_unique<Impl>();
  Impl& m = *q->impl_;
  m.owner = q.get();
  m.config = config;
  m.hooks.quic.get_conn = Impl::getConn;
  m.hooks.quic.user_data = &m;
  auto tls = TlsSession::Client(m.config, TlsSession::Carrier::quic, &m.hooks);
  if (!tls) return tls.error();
  m.tls = std::move(*tls);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillSettings(settings, params);
  auto dcid = randomCid(kConnectionIdLength);
  auto scid = randomCid(kConnectionIdLength);
  auto cb = Impl::callbacks(false);
  auto path = pathOf(q->local_, q->remote_);
  int rv = ngtcp2_conn_client_new(&m.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, &m);
  if (rv != 0) return core::Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(m.conn, m.tls->get());
  ngtcp2_conn_set_keep_alive_timeout(m.conn, ns(kKeepAlivePeriod));
  return q;
}

// ngtcp2_accept refuses anything that is not a client's first packet. The server's peer ID is the
// client's source ID, and original_dcid echoes the ID the client chose, as QUIC's transport
// parameters require. Both that ID and the server's own are registered, since the client may
// address either.
core::Result<std::unique_ptr<QuicConnection>> QuicConnection::Accept(const TlsConfig& config,
                                                                     core::ByteView packet,
                                                                     const UdpAddr& local,
                                                                     const UdpAddr& remote,
                                                                     IdHook hook) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0)
    return core::Error::New("quic: not the first packet of a connection");
  std::unique_ptr<QuicConnection> q(new QuicConnection());
  q->stream_ = std::make_shared<StreamState>();
  q->local_ = local;
  q->remote_ = remote;
  q->impl_ = std::make_unique<Impl>();
  Impl& m = *q->impl_;
  m.owner = q.get();
  m.server = true;
  m.config = config;
  m.id_hook = std::move(hook);
  m.hooks.quic.get_conn = Impl::getConn;
  m.hooks.quic.user_data = &m;
  auto tls = TlsSession::Server(m.config, TlsSession::Carrier::quic, &m.hooks);
  if (!tls) return tls.error();
  m.tls = std::move(*tls);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillSettings(settings, params);
  params.original_dcid = hd.dcid;
  auto scid = randomCid(kConnectionIdLength);
  auto cb = Impl::callbacks(true);
  auto path = pathOf(q->local_, q->remote_);
  int rv = ngtcp2_conn_server_new(&m.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, &m);
  if (rv != 0) return core::Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(m.conn, m.tls->get());
  if (m.id_hook) {
    m.id_hook(cidKey(hd.dcid.data, hd.dcid.datalen), true);
    m.id_hook(cidKey(scid.data, scid.datalen), true);
  }
  return q;
}

// Short-header packets do not encode the ID length, so the decode is told kConnectionIdLength.
std::optional<std::string> QuicConnection::DestinationId(core::ByteView packet) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kConnectionIdLength) != 0)
    return std::nullopt;
  return cidKey(vc.dcid, vc.dcidlen);
}

QuicConnection::~QuicConnection() = default;

// Callbacks run inside ngtcp2_conn_read_pkt; opening the stream comes after it returns, outside
// any callback.
void QuicConnection::Receive(core::ByteView packet, const UdpAddr& from) {
  if (finished_) return;
  if (!impl_->server && !(from == remote_)) return;  // a client talks to its server only
  auto path = pathOf(local_, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(impl_->conn, &path, &pi, packet.data(), packet.size(), nowTs());
  if (rv != 0) return impl_->failWith(rv);
  impl_->tryOpenStream();
}

// A pending closing packet is sent first, even on a finished connection, because failWith could
// not send it.
void QuicConnection::Flush(const SendFn& send) {
  if (!impl_->pending_close.empty()) {
    send(impl_->pending_close, remote_);
    impl_->pending_close.clear();
  }
  if (finished_) return;
  ngtcp2_conn* conn = impl_->conn;
  std::int64_t sid = -1;
  {
    std::lock_guard lock(stream_->mu);
    sid = stream_->id;
    // Credit freed by the reader extends both the stream window and the connection window. It
    // waits until the stream id is known.
    if (stream_->credit > 0 && sid >= 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, sid, stream_->credit);
      ngtcp2_conn_extend_max_offset(conn, stream_->credit);
      stream_->credit = 0;
    }
  }
  std::uint8_t buf[kInitialPacketSize];
  bool stream_blocked = false;
  auto ts = nowTs();
  for (int sent = 0; sent < kMaxDatagramsPerFlush;) {
    ngtcp2_vec vec[kMaxIovecs];
    std::size_t nvec = 0;
    if (sid >= 0 && !stream_blocked) {
      // Chunks do not move until acknowledged, so their bytes stay valid outside the lock.
      std::lock_guard lock(stream_->mu);
      auto& s = *stream_;
      // For example, with tx_front 1000, chunks of 500 and 700 bytes and tx_sent 1300, the first
      // chunk ends at 1500, so its last 200 bytes are offered, then all 700 of the second.
      std::uint64_t off = s.tx_front;
      for (auto& chunk : s.tx) {
        if (nvec == kMaxIovecs) break;
        std::uint64_t end = off + chunk.size();
        if (end > s.tx_sent) {
          std::size_t skip = static_cast<std::size_t>(s.tx_sent > off ? s.tx_sent - off : 0);
          vec[nvec++] = {chunk.data() + skip, chunk.size() - skip};
        }
        off = end;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    // FLAG_MORE asks the library to keep the packet open for more frames when there is stream
    // data; tx_sent advances by what it consumed.
    auto nw = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, &ndatalen,
                                        nvec ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0, nvec ? sid : -1,
                                        vec, nvec, ts);
    if (ndatalen > 0) {
      std::lock_guard lock(stream_->mu);
      stream_->tx_sent += static_cast<std::uint64_t>(ndatalen);
    }
    // The packet in buf is still being filled, so the loop continues without counting a datagram.
    if (nw == NGTCP2_ERR_WRITE_MORE) continue;
    // Stream data cannot go now, so the loop retries without it, letting acknowledgements and
    // control frames still go out.
    if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED || nw == NGTCP2_ERR_STREAM_SHUT_WR ||
        nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
      stream_blocked = true;
      continue;
    }
    // Here a send function is at hand, so the closing packet goes out at once.
    if (nw < 0) {
      impl_->failWith(static_cast<int>(nw));
      if (!impl_->pending_close.empty()) send(impl_->pending_close, remote_);
      impl_->pending_close.clear();
      return;
    }
    if (nw == 0) break;
    // Each packet goes to the remote address the library chose for it.
    send({buf, static_cast<std::size_t>(nw)},
         UdpAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                               ps.path.remote.addrlen));
    ++sent;
  }
  // Pacing starts with the handshake done: before any RTT sample the library paces from its
  // initial estimate of 333 ms, which would hold the client's Finished and first stream bytes
  // back by some 25 ms.
  if (ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// A finished connection, or a library deadline of UINT64_MAX, means no timer, shown as the largest
// time point.
core::Clock::time_point QuicConnection::Expiry() const {
  if (finished_) return core::Clock::time_point::max();
  auto e = ngtcp2_conn_get_expiry(impl_->conn);
  if (e == UINT64_MAX) return core::Clock::time_point::max();
  return core::Clock::time_point(
      std::chrono::duration_cast<core::Clock::duration>(std::chrono::nanoseconds(e)));
}

void QuicConnection::HandleExpiry() {
  if (finished_) return;
  int rv = ngtcp2_conn_handle_expiry(impl_->conn, nowTs());
  if (rv != 0) impl_->failWith(rv);
}

// If the connection already finished, only a possibly pending closing packet is flushed. Otherwise
// the stream is shut both ways with code 0, an application CONNECTION_CLOSE with code 0 is sent at
// once, and the stream fails with ErrClosed.
void QuicConnection::CloseApplication(const SendFn& send) {
  if (finished_) {
    Flush(send);  // a closing packet may still be waiting
    return;
  }
  ngtcp2_conn* conn = impl_->conn;
  std::int64_t sid;
  {
    std::lock_guard lock(stream_->mu);
    sid = stream_->id;
  }
  if (sid >= 0) {
    ngtcp2_conn_shutdown_stream_read(conn, sid, 0);
    ngtcp2_conn_shutdown_stream_write(conn, sid, 0);
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
  std::uint8_t buf[kInitialPacketSize];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto nw = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &cc, nowTs());
  if (nw > 0) send({buf, static_cast<std::size_t>(nw)}, remote_);
  impl_->fail(core::ErrClosed());
}

// True only once after the server adopts its stream; the flag is cleared by the read.
bool QuicConnection::TakeAccepted() {
  bool a = impl_->accepted;
  impl_->accepted = false;
  return a;
}

}  // namespace velmor::link
