// The server session's read loop fed arbitrary frames after a successful login. A scripted
// server on loopback (pinned TLS, as the real carrier) answers the login properly for this
// computer (B of the fixed pair) and then plays the input: records of an op byte, a 2-byte length
// and a body.
//   op % 5 = 0  the body written to the stream as it is (framing included)
//            1  one frame: body[0] is the type, the rest the payload
//            2  a relay frame sealed by the peer A for this session: body[0] is the kind, the
//               rest the payload
//            3  an overview: this computer and A in network "n", A online (body[0] bit 0) with
//               the endpoint body[1..]
//            4  a member list of "n" with A (appended when body[0] bit 0, A online with bit 1)
// Then the server closes the connection. The session must end (an error, never a crash), leave
// the engine offline, and have written to the adapter only IPv4 packets of at most 1400 bytes
// for this computer's address or a broadcast.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "../secure/fixed_pair.h"
#include "coordinator/self_signed.h"
#include "core/crypto.h"
#include "core/json.h"
#include "desktop/client.h"
#include "desktop/session.h"
#include "link/listener.h"
#include "link/tls_config.h"
#include "protocol/frame.h"
#include "protocol/ipv4.h"

namespace {

using namespace velmor;
using secure::fuzzing::Sequence;
using secure::fuzzing::SessionA;

constexpr char kSelfIP[] = "10.204.0.3";
constexpr char kPeerIP[] = "10.204.0.2";

// The adapter: reads wait until the session closes it, writes are checked.
class CheckedDevice final : public tunnel::PacketDevice {
 public:
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  core::Error WaitReadable(const core::Context& ctx) override {
    std::unique_lock lock(mu_);
    while (!closed_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    return core::ErrClosed();
  }
  core::Error ReadReady(tunnel::PacketBatch& out) override {
    out.clear();
    return {};
  }
  core::Error WritePackets(std::span<const std::span<std::uint8_t>> packets) override {
    for (const auto& packet : packets) {
      auto addrs = protocol::IPv4(packet);
      if (!addrs || packet.size() > peer::kMaxTunnelPacketBytes) std::abort();
      if (addrs->destination != std::array<std::uint8_t, 4>{10, 204, 0, 3} &&
          !peer::isBroadcast(addrs->destination))
        std::abort();
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Server {
  std::unique_ptr<link::Listener> listener;
  core::Bytes pin;

  Server() {
    auto pem = coordinator::MakeSelfSignedCertificate(30);
    if (!pem) std::abort();
    auto cert = link::ServerCertificate::FromPem(pem->certificate, pem->key);
    auto fingerprint = coordinator::CertificateFingerprint(pem->certificate);
    if (!cert || !fingerprint) std::abort();
    pin = *fingerprint;
    link::ListenConfig config;
    config.certificate = *cert;
    config.udp = false;
    auto l = link::Listener::Listen(config);
    if (!l) std::abort();
    listener = std::move(*l);
  }
};

const Server& server() {
  static const Server s;
  return s;
}

const core::Bytes& machineKey() {
  static const core::Bytes key = *core::ed25519_key_from_seed(Sequence(0x21));
  return key;
}

std::string selfID() {
  return core::hex_encode(core::sha256(core::ByteView(machineKey()).subspan(32)));
}

protocol::DeviceInfo peerInfo(bool online, std::string endpoint) {
  protocol::DeviceInfo a;
  a.ID = SessionA().ID();
  a.IP = kPeerIP;
  a.Name = "a";
  a.Online = online;
  a.Secure = SessionA().Hello();
  a.Endpoint = std::move(endpoint);
  return a;
}

// The server's side: the login, then the input.
void script(protocol::Wire& w, velmor::core::ByteView input) {
  auto request = w.ReadFrame();
  protocol::ConnectRequest req;
  if (!request || core::json::Decode(core::as_text(request->payload), req)) return;
  if (w.Send(protocol::kFrameChallenge, core::Bytes(32, 9))) return;
  if (!w.ReadFrame()) return;
  protocol::DeviceInfo self;
  self.ID = selfID();
  self.IP = kSelfIP;
  self.Name = "pc";
  self.Online = true;
  self.Secure = req.Secure;
  self.Discovery = core::Bytes(32, 3);
  if (w.JSON(protocol::kFrameLoginAccepted, self)) return;
  auto channel = SessionA().Peer(self.ID, req.Secure);
  if (!channel) std::abort();

  core::ByteView rest = input;
  while (rest.size() >= 3) {
    const std::uint8_t op = rest[0];
    const std::size_t n =
        std::min<std::size_t>(std::size_t{rest[1]} << 8 | rest[2], rest.size() - 3);
    const core::ByteView body = rest.subspan(3, n);
    rest = rest.subspan(3 + n);
    const std::uint8_t first = body.empty() ? 0 : body[0];
    const core::ByteView tail = body.empty() ? body : body.subspan(1);
    core::Error sent;
    switch (op % 5) {
      case 0:
        if (!body.empty()) sent = w.conn().Write(body).error();
        break;
      case 1:
        sent = w.Send(first, tail);
        break;
      case 2:
        if (auto sealed = (*channel)->Seal(first, tail))
          sent = w.Send(protocol::kFrameRelay, *sealed);
        break;
      case 3: {
        protocol::Overview o;
        o.Self = self;
        protocol::NetworkInfo net{
            "n", "lab", "owner", 2, {self, peerInfo(first & 1, std::string(core::as_text(tail)))}};
        o.Networks = {net};
        sent = w.JSON(protocol::kFrameOverview, o);
        break;
      }
      case 4: {
        protocol::MemberList list;
        list.Append = first & 1;
        list.NetworkID = "n";
        list.Devices = {peerInfo(first & 2, "")};
        sent = w.JSON(protocol::kFrameMemberList, list);
        break;
      }
    }
    if (sent) return;  // the session ended first
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Server& s = server();
  const core::ByteView input(data, size);
  core::Context serverCtx = core::Context().WithCancel();
  std::thread serverTask([&] {
    auto accepted = s.listener->Accept(serverCtx);
    if (!accepted) return;
    protocol::Wire wire(std::move(accepted->conn));
    script(wire, input);
    wire.Close();
  });

  desktop::Options o;
  o.Address = s.listener->Address();
  o.Fingerprint = core::hex_encode(s.pin);
  o.Key = std::string(64, 'k');
  o.Name = "pc";
  o.PrivateKey = machineKey();
  o.Protocol = "tcp";
  o.Device = std::make_shared<CheckedDevice>();
  o.catalogNamespace = "fuzz";
  {
    desktop::Client engine;
    {
      // The session comes down when it is destroyed, as in the engine's connection task.
      desktop::ServerSession session(engine, core::Context().WithCancel(), s.pin, o);
      if (!session.run()) std::abort();  // a session only ever ends for a reason
    }
    serverCtx.Cancel();
    serverTask.join();
    if (engine.State().Connected) std::abort();
  }
  return 0;
}
