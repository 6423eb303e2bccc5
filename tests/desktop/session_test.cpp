// The server session against a scripted server over pinned TLS on loopback: every answer to the
// login and its kind, the allocation receipt across logins, the server's messages once online,
// and packets between the adapter and a peer through the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "../tunnel/packets.h"
#include "core/crypto.h"
#include "core/file.h"
#include "core/json.h"
#include "desktop/client.h"
#include "desktop/session.h"
#include "link/listener.h"
#include "protocol/frame.h"
#include "support/test_cert.h"
#include "tunnel/packet_batch.h"

namespace velmor::desktop {
namespace {

using namespace std::chrono_literals;

// A packet device in memory: the test queues what the computer "sends" and reads what the
// session wrote to it. Reads hand out one packet at a time, as a device without batches would.
class MemoryDevice final : public tunnel::PacketDevice {
 public:
  // Close wakes any waiting reader, so WaitReadable returns ErrClosed on its next check.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits in 10 ms slices so a finished context is noticed even without a notify. The context is
  // checked before closed, so a cancelled session gets its context error.
  core::Error WaitReadable(const core::Context& ctx) override {
    std::unique_lock lock(mu_);
    while (outgoing_.empty() && !closed_ && !ctx.Done()) cv_.wait_for(lock, 10ms);
    if (ctx.Done()) return ctx.Err();
    if (closed_) return core::ErrClosed();
    return {};
  }
  // Hands out at most one queued packet per call; an empty queue gives an empty batch and no
  // error.
  core::Error ReadReady(tunnel::PacketBatch& out) override {
    out.clear();
    std::lock_guard lock(mu_);
    if (closed_) return core::ErrClosed();
    if (outgoing_.empty()) return {};
    (void)out.push(outgoing_.front());
    outgoing_.pop_front();
    return {};
  }
  // Each packet is copied into written_, so written() can return it after the call.
  core::Error WritePackets(std::span<const std::span<std::uint8_t>> packets) override {
    std::lock_guard lock(mu_);
    for (const auto& p : packets) written_.emplace_back(p.begin(), p.end());
    return {};
  }
  // The notify lets a waiting WaitReadable see the new packet at once.
  void queue(core::Bytes packet) {
    std::lock_guard lock(mu_);
    outgoing_.push_back(std::move(packet));
    cv_.notify_all();
  }
  std::vector<core::Bytes> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Bytes> outgoing_;
  std::vector<core::Bytes> written_;
  bool closed_ = false;
};

using Script = std::function<void(protocol::Wire& server)>;

// One connection of a pinned TLS server on loopback, played by a script.
class ScriptedServer {
 public:
  // The listener is TCP only, matching the sessions' "tcp" protocol. The thread accepts one
  // connection, plays the script on it and then closes the wire, which ends the client's session
  // from the server side.
  ScriptedServer(const testing::TestCert& cert, Script script) : cert_(cert) {
    link::ListenConfig config;
    config.certificate = cert_.Server();
    config.udp = false;
    listener_ = std::move(*link::Listener::Listen(config));
    thread_ = std::thread([this, script = std::move(script)] {
      auto accepted = listener_->Accept(ctx_);
      if (!accepted) return;
      protocol::Wire wire(std::move(accepted->conn));
      script(wire);
      wire.Close();
    });
  }
  // Cancelling ctx_ ends an Accept that never got a client, so the join does not wait on a session
  // that never connected.
  ~ScriptedServer() {
    ctx_.Cancel();
    thread_.join();
  }
  std::string address() const { return listener_->Address(); }
  const core::Bytes& pin() const { return cert_.pin; }

 private:
  testing::TestCert cert_;
  core::Context ctx_ = core::Context().WithCancel();
  std::unique_ptr<link::Listener> listener_;
  std::thread thread_;
};

// This is a fresh Ed25519 private key; the helpers below use its last 32 bytes as the public key.
core::Bytes machineKey() { return *core::ed25519_generate_key(); }

// A device ID is the hex of the SHA-256 of the key's public half, bytes 32 to 63.
std::string idOf(const core::Bytes& key) {
  return core::hex_encode(core::sha256(core::ByteView(key).subspan(32)));
}

// What a well-behaved server answers for this machine key.
protocol::DeviceInfo goodAnswer(const core::Bytes& key) {
  protocol::DeviceInfo a;
  a.ID = idOf(key);
  a.IP = "10.204.0.5";
  a.Name = "pc";
  a.Online = true;
  a.Secure = secure::Session::New(key)->Hello();
  a.Allocation = protocol::AllocationReceipt{core::Bytes(10, 1), core::Bytes(64, 2)};
  a.Discovery = core::Bytes(32, 3);
  return a;
}

// A failed read, such as after the client closes, becomes nullopt.
std::optional<protocol::Frame> readFrame(protocol::Wire& w) {
  auto f = w.ReadFrame();
  if (!f) return std::nullopt;
  return std::move(*f);
}

// Reads the request, sends the challenge, reads the signature and answers with `answer`; returns
// the announcement the client made for this session.
secure::Hello login(protocol::Wire& w, const protocol::DeviceInfo& answer) {
  auto request = readFrame(w);
  if (!request) return {};
  protocol::ConnectRequest decoded;
  (void)core::json::Decode(core::as_text(request->payload), decoded);
  (void)w.Send(protocol::kFrameChallenge, core::Bytes(32, 9));
  // 32 bytes is the only challenge size the client accepts, and the signature frame's content is
  // not checked here.
  if (!readFrame(w)) return {};
  (void)w.JSON(protocol::kFrameLoginAccepted, answer);
  // The client's announcement is returned so a test can open a peer channel to it.
  return decoded.Secure;
}

template <class F>
bool eventually(F cond) {
  // 1000 polls of 5 ms give about five seconds.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class SessionTest : public ::testing::Test {
 protected:
  // The fingerprint is the hex of the test server's pin, so the session's pin check passes. The
  // directory file is in the fixture's temporary folder, and its namespace is derived from these
  // options.
  Options options(const ScriptedServer& server) {
    Options o;
    o.Address = server.address();
    o.Fingerprint = core::hex_encode(server.pin());
    o.Key = std::string(64, 'k');
    o.Name = "pc";
    o.PrivateKey = key_;
    o.Protocol = "tcp";
    o.Device = device_;
    o.DirectoryPath = dir_.path() + "/server-directory.json";
    o.catalogNamespace = directoryNamespace(o);
    return o;
  }
  // One session against the script; returns how it ended.
  core::Error session(Script script, core::Context ctx = core::Context().WithCancel()) {
    // A new server is made for each call and destroyed when the session returns, which cancels and
    // joins its thread. The session itself runs on the calling thread until the wire or the
    // context ends.
    ScriptedServer server(cert_, std::move(script));
    const Options o = options(server);
    const core::Bytes pin = server.pin();
    ServerSession s(engine_, ctx, pin, o);
    return s.run();
  }

  testing::TempDir dir_;
  testing::TestCert cert_ = testing::MakeValidCert();  // one deployment for every session
  // Reassigning key_ switches later sessions to another machine identity.
  core::Bytes key_ = machineKey();
  std::shared_ptr<MemoryDevice> device_ = std::make_shared<MemoryDevice>();
  // Every session in a test reports into this one engine's state.
  Client engine_;
};

// Each case scripts the server's side of one login; the text, when given, and the fatal flag must
// match. A busy refusal is not fatal. A connection closed right after the request gives a
// non-fatal error whatever its text.
TEST_F(SessionTest, EveryWrongLoginAnswerEndsTheSessionWithItsKind) {
  const auto good = goodAnswer(key_);
  // This copies the good answer and applies one change, so each case differs from a valid answer
  // in a single field.
  auto with = [&](auto change) {
    protocol::DeviceInfo a = good;
    change(a);
    return a;
  };
  struct Case {
    std::string name;
    Script script;
    std::string text;  // empty: any text
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"answer without a challenge",
       [&](protocol::Wire& w) {
         readFrame(w);
         (void)w.JSON(protocol::kFrameLoginAccepted, good);
       },
       "Некорректная проверка устройства", true},
      {"challenge of 31 bytes",
       [&](protocol::Wire& w) {
         readFrame(w);
         (void)w.Send(protocol::kFrameChallenge, core::Bytes(31, 1));
       },
       "Некорректная проверка устройства", true},
      {"challenge of 33 bytes",
       [&](protocol::Wire& w) {
         readFrame(w);
         (void)w.Send(protocol::kFrameChallenge, core::Bytes(33, 1));
       },
       "Некорректная проверка устройства", true},
      {"busy server",
       [&](protocol::Wire& w) {
         readFrame(w);
         (void)w.Send(protocol::kFrameRefusal,
                      core::as_bytes(R"("Сервер занят. Повторите позже.")"));
       },
       "Сервер занят. Повторите позже.", false},
      {"refused after the signature",
       [&](protocol::Wire& w) {
         readFrame(w);
         (void)w.Send(protocol::kFrameChallenge, core::Bytes(32, 9));
         readFrame(w);
         (void)w.Send(protocol::kFrameRefusal, core::as_bytes(R"("Устройство заблокировано")"));
       },
       "Устройство заблокировано", true},
      {"upper-case identifier",
       [&](protocol::Wire& w) {
         login(w, with([](auto& a) {
                 // IDs are compared exactly, so an upper-case copy of the right ID is refused.
                 for (auto& c : a.ID) c = static_cast<char>(std::toupper(c));
               }));
       },
       "Сервер выдал неверный идентификатор", true},
      {"no announcement",
       [&](protocol::Wire& w) { login(w, with([](auto& a) { a.Secure.reset(); })); },
       "Обновите сервер Velmor до версии 0.4 или новее", true},
      {"receipt of 2049 bytes",
       [&](protocol::Wire& w) {
         login(w, with([](auto& a) { a.Allocation->Payload = core::Bytes(2049, 1); }));
       },
       "invalid server allocation", true},
      {"signature of 63 bytes",
       [&](protocol::Wire& w) {
         login(w, with([](auto& a) { a.Allocation->Signature = core::Bytes(63, 1); }));
       },
       "invalid server allocation", true},
      {"connection closed at the challenge", [&](protocol::Wire& w) { readFrame(w); }, "", false},
  };
  for (const auto& tc : cases) {
    const core::Error err = session(tc.script);
    ASSERT_TRUE(err) << tc.name;
    if (!tc.text.empty()) {
      EXPECT_EQ(err.text(), tc.text) << tc.name;
    }
    EXPECT_EQ(core::is_fatal(err), tc.fatal) << tc.name;
  }
  // A login answer that is not a device record at all.
  const core::Error err = session([](protocol::Wire& w) {
    readFrame(w);
    (void)w.Send(protocol::kFrameChallenge, core::Bytes(32, 9));
    readFrame(w);
    (void)w.Send(protocol::kFrameLoginAccepted, core::as_bytes("[1,2]"));
  });
  EXPECT_EQ(err.text(), "Сервер не выдал адрес");
  EXPECT_TRUE(core::is_fatal(err));
}

// The script records the request and the signature, then closes the connection, so the session
// ends with an error. The signature must cover a fixed 34-byte label, including its final zero
// byte, followed by the challenge.
TEST_F(SessionTest, TheLoginRequestAndSignatureAreWhatTheServerNeeds) {
  std::string requestText;
  core::Bytes signature;
  const core::Bytes challenge(32, 0x42);
  const core::Error err = session([&](protocol::Wire& w) {
    requestText = std::string(core::as_text(readFrame(w)->payload));
    (void)w.Send(protocol::kFrameChallenge, challenge);
    signature = readFrame(w)->payload;
  });
  EXPECT_TRUE(err);
  // With no stored receipt the request has no Allocation key at all, not an empty value.
  EXPECT_EQ(requestText.find("\"Allocation\""), std::string::npos)
      << "nothing stored: no Allocation key at all";
  protocol::ConnectRequest request;
  ASSERT_FALSE(core::json::Decode(requestText, request));
  EXPECT_TRUE(request.AllocationSupport);
  EXPECT_EQ(request.Key, std::string(64, 'k'));
  EXPECT_EQ(request.Name, "pc");
  // The public key in the request is the last 32 bytes of the machine key.
  EXPECT_EQ(request.PublicKey, core::Bytes(key_.begin() + 32, key_.end()));
  EXPECT_TRUE(request.Secure.Verify(idOf(key_)));
  const core::Bytes message = core::concat(
      {core::as_bytes(std::string_view("Orvantis device authentication v2\0", 34)), challenge});
  EXPECT_TRUE(core::ed25519_verify(request.PublicKey, message, signature));
}

// Each loginAndRecord call runs a whole session and returns the receipt the client presented. A
// receipt returned by a login is saved and presented on the next login. It is kept when a later
// answer has none.
TEST_F(SessionTest, TheReceiptIsKeptAndPresentedOnlyForItsDeploymentAndIdentity) {
  const auto answer = goodAnswer(key_);
  auto loginAndRecord = [&](protocol::DeviceInfo a) {
    std::optional<protocol::AllocationReceipt> presented;
    (void)session([&](protocol::Wire& w) {
      protocol::ConnectRequest request;
      (void)core::json::Decode(core::as_text(readFrame(w)->payload), request);
      presented = request.Allocation;
      (void)w.Send(protocol::kFrameChallenge, core::Bytes(32, 9));
      readFrame(w);
      (void)w.JSON(protocol::kFrameLoginAccepted, a);
      (void)w.Send(99, {});  // ends the session
    });
    return presented;
  };
  EXPECT_FALSE(loginAndRecord(answer));
  EXPECT_EQ(loginAndRecord(answer), answer.Allocation) << "stored by the first login";
  protocol::DeviceInfo without = answer;
  without.Allocation.reset();
  EXPECT_EQ(loginAndRecord(without), answer.Allocation);
  EXPECT_EQ(loginAndRecord(answer), answer.Allocation) << "an answer without one keeps it";

  // The file of another machine key is kept but not presented.
  const std::string path = dir_.path() + "/server-directory.json.allocation";
  // With a new machine key, the stored receipt belongs to the old identity, so it is not
  // presented.
  key_ = machineKey();
  EXPECT_FALSE(loginAndRecord(goodAnswer(key_)));

  // A damaged or oversized file fails every login.
  for (const std::string& content : {std::string("{"), std::string(8193, ' ')}) {
    // A truncated JSON file and an 8193-byte file are both refused as damaged or oversized, and
    // either one makes the next login fail fatally.
    ASSERT_FALSE(core::WriteFileAtomic(path, core::as_bytes(content), 0600, "t"));
    const core::Error err = session([&](protocol::Wire& w) { login(w, goodAnswer(key_)); });
    EXPECT_EQ(err.text(), "invalid saved device allocation") << content.size();
    EXPECT_TRUE(core::is_fatal(err));
  }
}

// Once online: the overview, member lists, action results and unknown frames, and the engine's
// state as observers see it.
TEST_F(SessionTest, ServerMessagesUpdateTheState) {
  const auto answer = goodAnswer(key_);
  protocol::DeviceInfo other = goodAnswer(machineKey());
  other.IP = "10.204.0.6";
  // The network holds this device and one other. The overview makes the other a secure peer, so
  // SecurePeers becomes 1.
  protocol::NetworkInfo net{"n1", "first", "owner", 2, {answer, other}};
  bool sawState = false;
  const core::Error err = session([&](protocol::Wire& w) {
    login(w, answer);
    // These checks run on the server thread while the session applies frames on the test thread;
    // eventually waits for the state to catch up.
    EXPECT_TRUE(eventually([&] { return engine_.State().Connected; }));
    protocol::Overview overview;
    overview.Self = answer;
    overview.Networks = {net};
    (void)w.JSON(protocol::kFrameOverview, overview);
    EXPECT_TRUE(eventually([&] { return engine_.State().SecurePeers == 1; }));
    // A repeated network keeps its members; a member list for an unknown network changes
    // nothing; a replacing list for a known one replaces.
    overview.Networks[0].Devices.clear();
    (void)w.JSON(protocol::kFrameOverview, overview);
    (void)w.JSON(protocol::kFrameMemberList, protocol::MemberList{false, "other", {}});
    (void)w.JSON(protocol::kFrameActionResult, protocol::ActionResult{1, "Сеть не найдена", ""});
    // Waiting for the action result's NoticeID makes sure the frames sent before it have been
    // applied.
    EXPECT_TRUE(eventually([&] { return engine_.State().NoticeID == 1; }));
    auto s = engine_.State();
    ASSERT_EQ(s.Networks.size(), 1u);
    // The second overview listed no devices for n1, yet the two members stayed; the member list
    // for the unknown network "other" changed nothing.
    EXPECT_EQ(s.Networks[0].Devices.size(), 2u);
    // A failed action result shows as an error notice carrying the failure text.
    EXPECT_EQ(s.Notice, "Ошибка: Сеть не найдена");
    EXPECT_EQ(s.Status, "В сети · защищённое соединение");
    EXPECT_EQ(s.Transport, "TCP");
    // Connections counts the logins in this engine, one so far.
    EXPECT_EQ(s.Connections, 1u);
    (void)w.JSON(protocol::kFrameMemberList, protocol::MemberList{false, "n1", {answer}});
    (void)w.JSON(protocol::kFrameActionResult, protocol::ActionResult{2, "", "Готово"});
    EXPECT_TRUE(eventually([&] { return engine_.State().NoticeID == 2; }));
    s = engine_.State();
    // The replacing list keeps only this device, so no secure peers remain.
    EXPECT_EQ(s.Networks[0].Devices.size(), 1u);
    EXPECT_EQ(s.SecurePeers, 0);
    EXPECT_EQ(s.Notice, "Готово");
    sawState = true;
    (void)w.Send(protocol::kFrameServerKeepalive, {});
    (void)w.Send(42, {});
  });
  EXPECT_TRUE(sawState);
  // The keepalive is accepted silently, but frame type 42 is unknown and ends the session with a
  // fatal error.
  EXPECT_EQ(err.text(), "Неизвестное сообщение сервера");
  EXPECT_TRUE(core::is_fatal(err));
  EXPECT_FALSE(engine_.State().Connected) << "the end clears what the session set";
  EXPECT_EQ(engine_.State().SecurePeers, 0) << "no transport outlives its session";
}

// Sized once and filled in place: growing a three-byte vector by the payload trips a false
// -Warray-bounds of GCC 12 at -O2 (seen with MinGW-w64's).
core::Bytes encodedFrame(std::uint8_t type, core::ByteView payload) {
  // The header is one type byte, then the payload length in two bytes, high byte first; 40000
  // would be written as 0x9C, 0x40. The length cannot go above 65535.
  core::Bytes f(3 + payload.size());
  f[0] = type;
  f[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  f[2] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 3);
  return f;
}

// A packet from the adapter to a peer goes out as a relay frame; the peer's answers come back
// as relay frames, in one write with a frame longer than any single read between them, and
// reach the adapter in order; packets that are not IPv4 never leave.
TEST_F(SessionTest, PacketsBetweenTheAdapterAndAPeerTravelByRelay) {
  const auto answer = goodAnswer(key_);
  const core::Bytes peerKey = machineKey();
  // The peer's own secure session lets the script open what the client seals and seal replies
  // back.
  auto peerSession = secure::Session::New(peerKey);
  protocol::DeviceInfo peer = goodAnswer(peerKey);
  peer.IP = "10.204.0.6";
  peer.Secure = peerSession->Hello();
  using tunnel::test::udpPacket;
  const core::Bytes out = udpPacket({10, 204, 0, 5}, 1, {10, 204, 0, 6}, 2, core::Bytes(8, 7));
  const core::Bytes back = udpPacket({10, 204, 0, 6}, 2, {10, 204, 0, 5}, 1, core::Bytes(8, 8));
  const core::Bytes later = udpPacket({10, 204, 0, 6}, 2, {10, 204, 0, 5}, 1, core::Bytes(9, 9));
  const std::string longNotice(40000, 'x');
  bool relayed = false;
  const core::Error err = session([&](protocol::Wire& w) {
    const secure::Hello ours = login(w, answer);
    protocol::Overview overview;
    overview.Self = answer;
    overview.Networks = {protocol::NetworkInfo{"n1", "first", "owner", 2, {answer, peer}}};
    (void)w.JSON(protocol::kFrameOverview, overview);
    EXPECT_TRUE(eventually([&] { return engine_.State().SecurePeers == 1; }));
    // The 19-byte packet is too short for an IPv4 header, and the 40 bytes starting with 0x60 have
    // version 6. Only out should reach the relay.
    device_->queue(core::Bytes(19, 0x45));
    device_->queue(core::Bytes(40, 0x60));
    device_->queue(out);
    // This channel is the peer's side toward this device, keyed by the announcement the client
    // sent at login.
    auto channel = peerSession->Peer(answer.ID, ours);
    for (;;) {
      auto f = readFrame(w);
      if (!f) return;
      // Other frames, such as keepalives, are skipped.
      if (f->type != protocol::kFrameRelay) continue;
      auto opened = (*channel)->Open(f->payload);
      ASSERT_TRUE(opened);
      if (opened->kind != peer::kKindTunnel) continue;  // the transport's own latency requests
      EXPECT_EQ(opened->payload, out);
      relayed = true;
      const std::string notice = core::json::Encode(protocol::ActionResult{1, "", longNotice});
      // One buffer holds three frames, in this order: a relay frame with back, the long notice,
      // then a relay frame with later. They go out in one write, so the client must split the
      // frames itself.
      core::Bytes burst = encodedFrame(protocol::kFrameRelay, *(*channel)->Seal(0, back));
      for (const auto& f : {encodedFrame(protocol::kFrameActionResult, core::as_bytes(notice)),
                            encodedFrame(protocol::kFrameRelay, *(*channel)->Seal(0, later))})
        burst.insert(burst.end(), f.begin(), f.end());
      (void)w.SendEncoded(burst);
      break;
    }
    // Both packets must reach the device before the unknown frame ends the session.
    EXPECT_TRUE(eventually([&] { return device_->written().size() == 2; }));
    (void)w.Send(42, {});
  });
  EXPECT_TRUE(relayed) << err.text();
  ASSERT_EQ(device_->written().size(), 2u);
  EXPECT_EQ(device_->written()[0], back);
  EXPECT_EQ(device_->written()[1], later);
  const auto s = engine_.State();
  EXPECT_EQ(s.Notice, longNotice);
  EXPECT_EQ(s.Sent, out.size()) << "the short and the IPv6 packet are not counted";
  // Received counts the bytes of both delivered packets.
  EXPECT_EQ(s.Received, back.size() + later.size());
}

// Actions go out on the session's wire once it is online, numbered by the engine whatever the
// caller set; before that there is no session to carry them.
TEST_F(SessionTest, ActionsAreNumberedAndSentAsFrames) {
  protocol::Action a;
  a.Op = "create";
  EXPECT_EQ(engine_.Action(a).text(), "Нет соединения с сервером");
  std::vector<protocol::Action> got;
  const core::Error err = session([&](protocol::Wire& w) {
    login(w, goodAnswer(key_));
    ASSERT_TRUE(eventually([&] { return engine_.State().Connected; }));
    for (int i = 0; i < 2; ++i) {
      a.Seq = 77;  // whatever the caller sets is replaced
      ASSERT_FALSE(engine_.Action(a));
    }
    // Reads until two action frames arrive, skipping the transport's own frames.
    while (got.size() < 2) {
      auto f = readFrame(w);
      ASSERT_TRUE(f);
      if (f->type != protocol::kFrameAction) continue;  // the transport's own frames
      protocol::Action decoded;
      ASSERT_FALSE(core::json::Decode(core::as_text(f->payload), decoded));
      got.push_back(decoded);
    }
    (void)w.Send(42, {});
  });
  EXPECT_EQ(err.text(), "Неизвестное сообщение сервера");
  ASSERT_EQ(got.size(), 2u);
  // The engine numbers its first action 1 and the next 2.
  for (std::uint64_t want : {1u, 2u}) {
    EXPECT_EQ(got[want - 1].Seq, want);
    EXPECT_EQ(got[want - 1].Op, "create");
  }
}

// Another thread waits until the session is online, then cancels its context. The server keeps
// reading until the client closes, so only the cancellation ends the session, and that end clears
// Connected.
TEST_F(SessionTest, StoppingTheEngineEndsTheSession) {
  const auto ctx = core::Context().WithCancel();
  std::thread stopper([&] {
    EXPECT_TRUE(eventually([&] { return engine_.State().Connected; }));
    ctx.Cancel();
  });
  const core::Error err = session(
      [&](protocol::Wire& w) {
        login(w, goodAnswer(key_));
        while (readFrame(w)) {
        }
      },
      ctx);
  stopper.join();
  EXPECT_TRUE(err);
  EXPECT_FALSE(engine_.State().Connected);
}

}  // namespace
}  // namespace velmor::desktop
