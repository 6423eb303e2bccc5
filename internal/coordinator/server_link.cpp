/*
 * Implements the links between servers. LinkOut::Dial opens TCP, then TLS with the peer's first
 * certificate checked against the deployment fingerprint. It reads the listener's challenge and
 * answers with an HMAC proof, after which the link serves as a Peer whose sends fail for good
 * after the first write error. LinkListener accepts TLS connections and runs one thread per link.
 * Each thread issues a challenge, verifies the proof, then reads relay frames and hands them to
 * the hub's targets in batches. Finished link threads are reaped when the next connection arrives.
 * The destructor closes every remaining connection before joining its thread.
 */
#include "coordinator/server_link.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/net.h"
#include "core/socket_api.h"
#include "link/tls_conn.h"
#include "protocol/frame.h"
#include "protocol/frame_reader.h"

namespace velmor::coordinator {

using core::Error;

namespace {

constexpr std::uint8_t kFrameLinkChallenge = 1;
constexpr std::uint8_t kFrameLinkHello = 2;
constexpr std::size_t kChallengeSize = 32;
// Separate labels keep the key derivation and the proof MAC apart. Each length counts the explicit
// trailing NUL, which marks where the label ends.
constexpr std::string_view kKeyLabel{"Velmor server link key v1\0", 26};
constexpr std::string_view kProofLabel{"Velmor server link v1\0", 22};
// A dialer has this long to prove itself; a link write this long to finish.
constexpr auto kAdmitTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// Size of each link thread's read buffer.
constexpr std::size_t kReadBytes = 64 * 1024;

struct LinkHello {
  std::string Server;
  core::Bytes Proof;
};

constexpr auto json_fields(std::type_identity<LinkHello>) {
  using core::json::field;
  return std::tuple{field("Server", &LinkHello::Server), field("Proof", &LinkHello::Proof)};
}

// Computes HMAC-SHA256 over the label, the challenge and the server id. It returns an empty value
// if HMAC fails.
core::Bytes proof(core::ByteView key, core::ByteView challenge, std::string_view server) {
  core::Bytes message =
      core::concat({core::as_bytes(kProofLabel), challenge, core::as_bytes(server)});
  core::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
            out.data(), &n))
    return {};
  // EVP_MAX_MD_SIZE leaves room for any digest; n trims the result to SHA-256's 32 bytes.
  out.resize(n);
  return out;
}

link::TlsConfig pinned(const LinkIdentity& self) {
  link::TlsConfig config;
  // Only chain[0] is checked: its SHA-256 must equal the pinned fingerprint, compared in constant
  // time. An empty chain is refused.
  config.verify_connection = [pin = self.fingerprint](std::span<const core::ByteView> chain) {
    if (chain.empty() || !core::constant_time_equal(core::sha256(chain[0]), pin))
      return Error::New("server link: the certificate is not the deployment's");
    return Error();
  };
  return config;
}

}  // namespace

core::Bytes LinkKey(core::ByteView receipt_key) {
  // Hashing a label together with the receipt key derives a distinct key, so the receipt key
  // itself is not used for the MAC.
  return core::sha256(core::concat({core::as_bytes(kKeyLabel), receipt_key}));
}

core::Result<std::shared_ptr<LinkOut>> LinkOut::Dial(const core::Context& ctx,
                                                     const LinkIdentity& self,
                                                     const std::string& server_id,
                                                     const std::string& address) {
  auto raw = core::DialTcp(ctx, address);
  if (!raw) return Error::Wrap("server link to " + server_id, raw.error());
  auto tls = link::TlsConn::Client(ctx, std::move(*raw), pinned(self));
  if (!tls) return Error::Wrap("server link to " + server_id, tls.error());
  auto wire = std::make_unique<protocol::Wire>(std::move(*tls));
  wire->SetWriteTimeout(kWriteTimeout);
  // The challenge read is bounded by kAdmitTimeout, so a silent listener cannot hold Dial
  // indefinitely.
  wire->conn().SetReadDeadline(core::Clock::now() + kAdmitTimeout);
  auto challenge = wire->ReadFrame();
  if (!challenge) return Error::Wrap("server link to " + server_id, challenge.error());
  // Anything other than a challenge frame of exactly 32 bytes ends the dial.
  if (challenge->type != kFrameLinkChallenge || challenge->payload.size() != kChallengeSize)
    return Error::New("server link to " + server_id + ": no challenge");
  // The proof covers this server's id, so the listener checks it against the Server name the hello
  // claims.
  LinkHello hello{self.server_id, proof(self.key, challenge->payload, self.server_id)};
  if (auto e = wire->JSON(kFrameLinkHello, hello)) return Error::Wrap("server link", e);
  // From now on nothing comes back but the end of the link: reads only notice that.
  wire->conn().SetReadDeadline(core::Clock::time_point(core::Clock::duration(1)));
  return std::shared_ptr<LinkOut>(new LinkOut(server_id, std::move(wire)));
}

// Polls the readiness descriptor without waiting and, if it is readable, tries one read. The read
// deadline sits just after the clock's epoch, so a deadline error is the expected answer when
// nothing has ended.
bool LinkOut::Broken() {
  if (broken_) return true;
  int fd = wire_->conn().ReadinessFd();
  pollfd p{fd, POLLIN, 0};
  if (fd >= 0 && ::poll(&p, 1, 0) > 0) {
    std::uint8_t scratch[256];
    auto n = wire_->conn().Read(scratch);
    // A successful read or a deadline error leaves the link up; end of stream or any other error
    // marks it broken.
    if (!n && !n.error().is(core::ErrDeadlineExceeded())) broken_ = true;
  }
  return broken_;
}

// An error marks the link broken and closes the wire, so later Send and SendEncoded calls return
// ErrClosed without writing.
Error LinkOut::failed(Error e) {
  if (e) {
    broken_ = true;
    (void)wire_->Close();
  }
  return e;
}

Error LinkOut::Send(std::uint8_t type, core::ByteView payload) {
  if (broken_) return core::ErrClosed();
  return failed(wire_->Send(type, payload));
}

Error LinkOut::SendEncoded(core::ByteView frames) {
  if (broken_) return core::ErrClosed();
  return failed(wire_->SendEncoded(frames));
}

bool LinkOut::HasRoomToWrite(std::size_t bytes) {
  return !broken_ && wire_->conn().HasRoomToWrite(bytes);
}

void LinkOut::Close() {
  // broken_ is set first, so sends from other threads stop before the wire closes.
  broken_ = true;
  (void)wire_->Close();
}

core::Result<std::unique_ptr<LinkListener>> LinkListener::Listen(const LinkIdentity& self,
                                                                 const std::string& address,
                                                                 Hub& hub, Logger log) {
  auto tcp = core::TcpListener::Listen(address);
  if (!tcp) return Error::Wrap("server link: listen on " + address, tcp.error());
  std::unique_ptr<LinkListener> l(new LinkListener(self, hub, std::move(log)));
  // The address is read from the bound listener, so a requested port 0 yields the real port.
  l->address_ = (*tcp)->Address();
  link::TlsConfig config;
  config.certificate = self.certificate;
  l->acceptor_ = std::make_unique<link::TlsAcceptor>(
      std::move(*tcp), config,
      [raw = l.get()](std::unique_ptr<core::Conn> conn) { raw->accepted(std::move(conn)); });
  return l;
}

LinkListener::~LinkListener() {
  // The acceptor is stopped first; stopping_, set under mu_, makes any accepted call that still
  // arrives close its connection.
  acceptor_->Stop();
  std::list<Running> links;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    links.swap(links_);
  }
  // All connections are closed first, so each thread's blocked read ends and the joins below can
  // finish.
  for (auto& r : links) (void)r.conn->Close();
  for (auto& r : links) r.task.join();
}

void LinkListener::accepted(std::unique_ptr<core::Conn> conn) {
  std::shared_ptr<core::Conn> shared(std::move(conn));
  std::lock_guard lock(mu_);
  if (stopping_) {
    (void)shared->Close();
    return;
  }
  // Ended links are forgotten as new ones come: a deployment has a few servers.
  for (auto it = links_.begin(); it != links_.end();) {
    // A use_count of 1 means the thread's own copy is gone, so its body has returned and the join
    // does not wait on a live link.
    if (it->conn.use_count() == 1 && it->task.joinable()) {
      it->task.join();
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  auto& r = links_.emplace_back(Running{shared, {}});
  // The thread holds its own shared_ptr, which the reaping above relies on to tell when it has
  // finished.
  r.task = std::thread([this, shared] {
    serve(*shared);
    (void)shared->Close();
  });
}

Error LinkListener::admit(protocol::Wire& wire, std::string* server) {
  auto challenge = core::random_bytes(kChallengeSize);
  if (!challenge) return challenge.error();
  // Each link gets a fresh random challenge, so a hello recorded on another link does not carry
  // over.
  if (auto e = wire.Send(kFrameLinkChallenge, *challenge)) return e;
  wire.conn().SetReadDeadline(core::Clock::now() + kAdmitTimeout);
  auto f = wire.ReadFrame();
  if (!f) return f.error();
  LinkHello hello;
  if (f->type != kFrameLinkHello || core::json::Decode(core::as_text(f->payload), hello))
    return Error::New("no hello");
  // The proof is recomputed for the Server the dialer names and compared in constant time.
  if (!core::constant_time_equal(hello.Proof, proof(self_.key, *challenge, hello.Server)))
    return Error::New("proof does not hold");
  *server = hello.Server;
  wire.conn().SetReadDeadline({});
  return {};
}

void LinkListener::serve(core::Conn& conn) {
  // The Wire borrows the connection that the listener closes on its way out.
  struct Borrowed final : core::Conn {
    core::Conn& c;
    explicit Borrowed(core::Conn& c) : c(c) {}
    core::Result<std::size_t> Read(std::span<std::uint8_t> b) override { return c.Read(b); }
    core::Result<std::size_t> Write(core::ByteView b) override { return c.Write(b); }
    Error Close() override { return c.Close(); }
    Error SetReadDeadline(core::Clock::time_point t) override { return c.SetReadDeadline(t); }
    Error SetWriteDeadline(core::Clock::time_point t) override { return c.SetWriteDeadline(t); }
    std::string LocalAddress() const override { return c.LocalAddress(); }
    std::string RemoteAddress() const override { return c.RemoteAddress(); }
  };
  // Wire takes ownership of what it is given. Wrapping conn in Borrowed gives it a forwarding
  // object while conn stays owned by the thread's shared_ptr.
  protocol::Wire wire(std::make_unique<Borrowed>(conn));
  wire.SetWriteTimeout(kWriteTimeout);
  std::string server;
  if (auto e = admit(wire, &server)) {
    if (log_) log_("server link from " + conn.RemoteAddress() + " refused: " + e.text());
    return;
  }
  // The name comes from the dialer and is JSON-encoded, so quotes and control characters cannot
  // break the log line.
  if (log_) log_("server link from server " + core::json::Encode(server) + " up");
  protocol::FrameReader frames;
  RelayBatch batch;
  std::vector<std::uint8_t> scratch(kReadBytes);
  // Each relay frame is added for the target the hub resolves from its payload, and frames with no
  // target are dropped. Any other frame type ends the link.
  auto on_frame = [&](std::uint8_t type, core::ByteView payload) -> Error {
    if (type != protocol::kFrameRelay)
      return Error::New("unexpected frame " + std::to_string(type));
    if (auto to = hub_.LinkRelayTarget(payload)) batch.Add(to, payload);
    return {};
  };
  for (;;) {
    auto n = conn.Read(scratch);
    // A read error takes the same path as a frame error.
    Error e = n ? frames.Feed(std::span(scratch).first(*n), on_frame) : n.error();
    // The batch is flushed after every read, including the last one before an error, so relays
    // already gathered are still delivered.
    batch.Flush();
    if (e) {
      if (log_)
        log_("server link from server " + core::json::Encode(server) + " down: " + e.text());
      return;
    }
  }
}

}  // namespace velmor::coordinator
