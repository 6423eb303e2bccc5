// The coordinator's session fed arbitrary frames before and after login. Each input gets a fresh
// server state in memory: a network "lab" (password "password1") whose members are device A,
// already logged in on a session of its own, and device B, whose connection the input plays as
// records of an op byte, a 2-byte length and a body:
//   op % 6 = 0  the body as bytes on the connection (framing included)
//            1  one frame: body[0] is the type, the rest the payload
//            2  B's proper login request (frame 20), with the name body[..] when not empty
//            3  B's signature of the last challenge the server sent (frame 22)
//            4  a relay frame from B to A, with the body after the routing prefix
//            5  the server's ticker, body[0] seconds from now
// The session reads after every record. Afterwards:
//   - what the server wrote to B and to A is whole frames of types the server sends;
//   - before B's login was accepted, B got only a challenge, a refusal or the acceptance, and A
//     got no relayed frame from B;
//   - the store still keeps its rules: one address per device and one device per address, all in
//     the pool, every network with exactly one owner.
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>

#include "../secure/fixed_pair.h"
#include "coordinator/hub.h"
#include "coordinator/password_hash.h"
#include "coordinator/server_session.h"
#include "coordinator/store.h"
#include "core/crypto.h"
#include "core/json.h"
#include "protocol/frame.h"

namespace {

using namespace velmor;
using namespace velmor::coordinator;
using secure::fuzzing::Sequence;
using secure::fuzzing::SessionA;
using secure::fuzzing::SessionB;

const std::string kDeploymentKey(64, 'd');

// One side of a connection in memory: reads take what was queued and fail with a passed
// deadline when nothing is (as the session's reads never wait); writes are collected.
class MemoryConn final : public core::Conn {
 public:
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return core::ErrClosed();
    if (in_.empty()) return core::ErrDeadlineExceeded();
    const std::size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  core::Result<std::size_t> Write(core::ByteView buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return core::ErrClosed();
    out_.insert(out_.end(), buf.begin(), buf.end());
    return buf.size();
  }
  core::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  core::Error SetReadDeadline(core::Clock::time_point) override { return {}; }
  core::Error SetWriteDeadline(core::Clock::time_point) override { return {}; }
  std::string LocalAddress() const override { return "127.0.0.1:443"; }
  std::string RemoteAddress() const override { return "127.0.0.1:50000"; }

  void feed(core::ByteView bytes) {
    std::lock_guard lock(mu_);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
  }
  core::Bytes written() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::deque<std::uint8_t> in_;
  core::Bytes out_;
  bool closed_ = false;
};

core::Bytes frame(std::uint8_t type, core::ByteView payload) {
  core::Bytes f{type, static_cast<std::uint8_t>(payload.size() >> 8),
                static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

struct Frame {
  std::uint8_t type;
  core::Bytes payload;
};

// The frames of a stream the server wrote; a torn or oversized one is a finding.
std::vector<Frame> framesOf(core::ByteView stream) {
  std::vector<Frame> out;
  while (!stream.empty()) {
    if (stream.size() < protocol::kFrameHeaderSize) std::abort();
    const std::size_t n = std::size_t{stream[1]} << 8 | stream[2];
    if (stream.size() < protocol::kFrameHeaderSize + n) std::abort();
    out.push_back({stream[0], core::Bytes(stream.begin() + 3, stream.begin() + 3 + n)});
    stream = stream.subspan(protocol::kFrameHeaderSize + n);
  }
  return out;
}

const core::Bytes& machineKey(std::uint8_t first) {
  static const core::Bytes a = *core::ed25519_key_from_seed(Sequence(0x01));
  static const core::Bytes b = *core::ed25519_key_from_seed(Sequence(0x21));
  return first == 0x01 ? a : b;
}

core::Bytes loginRequest(const secure::Session& s, std::uint8_t seed, std::string name) {
  protocol::ConnectRequest r;
  r.AllocationSupport = true;
  r.Secure = s.Hello();
  r.Key = kDeploymentKey;
  r.Name = std::move(name);
  const auto& key = machineKey(seed);
  r.PublicKey.assign(key.begin() + 32, key.end());
  return frame(protocol::kFrameConnectRequest, core::as_bytes(core::json::Encode(r)));
}

// Frame 22 for the last challenge in what the server wrote, or nothing.
core::Bytes signatureFrame(core::ByteView written, std::uint8_t seed) {
  core::Bytes challenge;
  for (const auto& f : framesOf(written))
    if (f.type == protocol::kFrameChallenge) challenge = f.payload;
  if (challenge.empty()) return {};
  const std::string_view label{"Orvantis device authentication v2\0", 34};
  auto sig = core::ed25519_sign(machineKey(seed), core::concat({core::as_bytes(label), challenge}));
  if (!sig) std::abort();
  return frame(protocol::kFrameChallengeSignature, *sig);
}

const PasswordHash& labPassword() {
  static const PasswordHash h = *HashPassword("password1");
  return h;
}

// The server side of one input: the store, the hub and what the sessions share.
struct World {
  SessionSettings settings;
  std::unique_ptr<Store> store = *Store::Open(":memory:");
  Hub hub{*store};
  ReceiptSigner receipts{*core::ed25519_key_from_seed(core::Bytes(32, 0x31)), kDeploymentKey};
  RateLimiter logins{30};
  std::atomic<std::size_t> sessions{0};
  Logger log;

  World() {
    settings.deployment_key = kDeploymentKey;
    const std::string idA = SessionA().ID(), idB = SessionB().ID();
    auto pub = [](std::uint8_t seed) {
      return core::Bytes(machineKey(seed).begin() + 32, machineKey(seed).end());
    };
    core::Error e = store->Atomically([&](Store::Tx& tx) -> core::Error {
      if (auto e = tx.SaveDevice({idA, pub(0x01), "a", "10.204.0.2"})) return e;
      if (auto e = tx.SaveDevice({idB, pub(0x21), "b", "10.204.0.3"})) return e;
      if (auto e = tx.CreateNetwork({"lab-id", "lab", labPassword().salt, labPassword().hash}))
        return e;
      if (auto e = tx.AddMember("lab-id", idA, kRoleOwner)) return e;
      return tx.AddMember("lab-id", idB, kRoleMember);
    });
    if (e) std::abort();
  }

  std::shared_ptr<ServerSession> open(MemoryConn*& conn) {
    auto c = std::make_unique<MemoryConn>();
    conn = c.get();
    return std::make_shared<ServerSession>(
        SessionShared{settings, *store, hub, receipts, logins, sessions, log}, std::move(c),
        "127.0.0.1");
  }

  // Every device with an address holds a distinct one in the pool; every network has one owner.
  void checkStore() {
    core::Error e = store->Atomically([&](Store::Tx& tx) -> core::Error {
      auto used = tx.UsedIPs();
      if (!used) return used.error();
      for (const auto& ip : *used) {
        if (!settings.pool.Contains(ip)) std::abort();
        auto owner = tx.DeviceWithIP(ip);
        if (!owner || !*owner) std::abort();
      }
      for (const std::string& id : {SessionA().ID(), SessionB().ID()}) {
        auto networks = tx.NetworksOf(id);
        if (!networks) return networks.error();
        for (const auto& m : *networks) {
          auto members = tx.Members(m.network.id);
          if (!members) return members.error();
          int owners = 0;
          std::set<std::string> ids;
          for (const auto& member : *members) {
            owners += member.role == kRoleOwner;
            if (!ids.insert(member.device_id).second) std::abort();
          }
          if (owners != 1) std::abort();
        }
      }
      return {};
    });
    if (e) std::abort();
  }
};

std::uint8_t kServerFrames[] = {protocol::kFrameRefusal,      protocol::kFrameServerKeepalive,
                                protocol::kFrameChallenge,    protocol::kFrameLoginAccepted,
                                protocol::kFrameOverview,     protocol::kFrameMemberList,
                                protocol::kFrameActionResult, protocol::kFrameRelay};

void checkServerFrames(const std::vector<Frame>& frames) {
  for (const auto& f : frames)
    if (std::find(std::begin(kServerFrames), std::end(kServerFrames), f.type) ==
        std::end(kServerFrames))
      std::abort();
}

void logIn(std::shared_ptr<ServerSession>& s, MemoryConn& conn, const secure::Session& secure,
           std::uint8_t seed, std::span<std::uint8_t> scratch) {
  conn.feed(loginRequest(secure, seed, "a"));
  s->OnReadable(scratch);
  conn.feed(signatureFrame(conn.written(), seed));
  s->OnReadable(scratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> scratch(64 * 1024);
  World world;
  MemoryConn* connA = nullptr;
  MemoryConn* connB = nullptr;
  auto a = world.open(connA);
  logIn(a, *connA, SessionA(), 0x01, scratch);
  if (a->Ended()) std::abort();
  auto b = world.open(connB);

  core::Bytes routing;
  for (const auto& id : {SessionB().ID(), SessionA().ID()}) {
    auto raw = core::hex_decode(id);
    routing.insert(routing.end(), raw->begin(), raw->end());
  }

  bool accepted = false;
  std::size_t relayedBeforeLogin = 0;
  core::ByteView rest(data, size);
  while (rest.size() >= 3 && !b->Ended()) {
    const std::uint8_t op = rest[0];
    const std::size_t n =
        std::min<std::size_t>(std::size_t{rest[1]} << 8 | rest[2], rest.size() - 3);
    const core::ByteView body = rest.subspan(3, n);
    rest = rest.subspan(3 + n);
    const std::uint8_t first = body.empty() ? 0 : body[0];
    switch (op % 6) {
      case 0:
        connB->feed(body);
        break;
      case 1:
        connB->feed(frame(first, body.empty() ? body : body.subspan(1)));
        break;
      case 2:
        connB->feed(
            loginRequest(SessionB(), 0x21, body.empty() ? "b" : std::string(core::as_text(body))));
        break;
      case 3:
        connB->feed(signatureFrame(connB->written(), 0x21));
        break;
      case 4:
        connB->feed(frame(protocol::kFrameRelay, core::concat({routing, body})));
        break;
      case 5:
        b->Tick(core::Clock::now() + std::chrono::seconds(first));
        a->Tick(core::Clock::now() + std::chrono::seconds(first));
        break;
    }
    b->OnReadable(scratch);
    if (!accepted) {
      for (const auto& f : framesOf(connB->written()))
        accepted = accepted || f.type == protocol::kFrameLoginAccepted;
      if (!accepted) {
        for (const auto& f : framesOf(connA->written()))
          relayedBeforeLogin += f.type == protocol::kFrameRelay;
        if (relayedBeforeLogin) std::abort();
      }
    }
  }

  const auto toB = framesOf(connB->written());
  checkServerFrames(toB);
  checkServerFrames(framesOf(connA->written()));
  // The answer to a login comes before anything else the device is sent.
  for (std::size_t i = 0; i < toB.size(); ++i) {
    const auto t = toB[i].type;
    const bool loginFrame = t == protocol::kFrameChallenge || t == protocol::kFrameRefusal ||
                            t == protocol::kFrameLoginAccepted;
    if (!loginFrame) {
      bool after = false;
      for (std::size_t j = 0; j < i; ++j)
        after = after || toB[j].type == protocol::kFrameLoginAccepted;
      if (!after) std::abort();
    }
  }
  b->Unwatched();
  a->Unwatched();
  world.checkStore();
  return 0;
}
