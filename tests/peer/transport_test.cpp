// The peer transport against real peers' keys: the peer table, sending by relay and directly,
// the checks of receive, the paths each kind may take, and the socket's own tasks on loopback.
#include <thread>

#include "transport_fixture.h"

namespace velmor::peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST_F(TransportTest, OnlyOnlineOthersWithAnnouncementsBecomePeers) {
  Node offline = makeNode("10.204.0.3"), bare = makeNode("10.204.0.4"),
       forged = makeNode("10.204.0.5");
  offline.info.Online = false;
  bare.info.Secure.reset();
  forged.info.ID = makeNode("10.204.0.6").info.ID;  // its announcement is not for this ID
  // Each of these fails one condition for becoming a peer: this computer itself, a member marked
  // offline, one with no announcement, and one whose announcement was made for another ID.
  ASSERT_FALSE(t_->update({network({self_.info, offline.info, bare.info, forged.info})}));
  EXPECT_EQ(t_->counts().total, 0);

  Node peer = makeNode("10.204.0.2");
  // The same member listed in two networks is still a single peer.
  ASSERT_FALSE(t_->update({network({peer.info}), network({peer.info})}));
  EXPECT_EQ(t_->counts().total, 1);
  // An update replaces the whole table, so an empty one removes every peer.
  ASSERT_FALSE(t_->update({}));
  EXPECT_EQ(t_->counts().total, 0) << "a member that left is no peer any more";
}

TEST_F(TransportTest, TheCacheOfPeerKeysIsBounded) {
  std::vector<protocol::DeviceInfo> devices;
  // Every node gets a fresh key, so all are distinct pairs despite the shared address; together
  // they fill the cache exactly to its limit.
  for (std::size_t i = 0; i < kPeerCacheLimit; ++i) devices.push_back(makeNode("10.204.1.1").info);
  ASSERT_FALSE(t_->update({network(devices)}));
  // Older pairs no longer listed still count: the cache never shrinks within a session.
  const core::Error err = t_->update({network({makeNode("10.204.1.2").info})});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "peer session cache exhausted; reconnect required");
  // A pair already cached is still taken with the cache full.
  EXPECT_FALSE(t_->update({network({devices.front()})})) << "known pairs are still welcome";
}

TEST_F(TransportTest, PacketsGoByRelayToTheDestinationOrEveryPeerOnBroadcast) {
  Node b = makeNode("10.204.0.2"), c = makeNode("10.204.0.3"), d = makeNode("10.204.0.4");
  ASSERT_FALSE(t_->update({network({self_.info, b.info, c.info, d.info})}));
  struct Case {
    std::string name;
    core::Bytes packet;
    std::size_t frames;
  };
  const std::vector<Case> cases = {
      {"unicast", packet("10.204.0.1", "10.204.0.3"), 1},
      {"nobody has it", packet("10.204.0.1", "10.204.0.99"), 0},
      {"virtual broadcast", packet("10.204.0.1", "10.204.255.255"), 3},
      {"limited broadcast", packet("10.204.0.1", "255.255.255.255"), 3},
      {"multicast", packet("10.204.0.1", "239.255.255.250"), 3},
      {"not from this computer", packet("10.204.0.9", "10.204.0.3"), 0},
      {"over 1400 bytes", packet("10.204.0.1", "10.204.0.3", 1401 - 28), 0},
      {"exactly 1400 bytes", packet("10.204.0.1", "10.204.0.3", 1400 - 28), 1},
      {"not IPv4", core::Bytes(40, 0x60), 0},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(sendOne(tc.packet)) << tc.name;
    // relayed() reads until the server side has been quiet for 100 ms, so each case sees only its
    // own frames.
    const auto frames = relayed();
    ASSERT_EQ(frames.size(), tc.frames) << tc.name;
    for (const auto& f : frames) {
      EXPECT_EQ(f.type, protocol::kFrameRelay) << tc.name;
      const auto ids = secure::IDs(f.payload);
      ASSERT_TRUE(ids) << tc.name;
      // The receiver ID in the sealed frame picks the node that can open it; any receiver that is
      // not b or c is taken to be d.
      const Node& to = ids->receiver == b.info.ID ? b : ids->receiver == c.info.ID ? c : d;
      auto opened = openedBy(to, f.payload);
      ASSERT_TRUE(opened) << tc.name;
      EXPECT_EQ(opened->kind, kKindTunnel);
      EXPECT_EQ(opened->payload, tc.packet) << tc.name;
    }
  }
}

TEST_F(TransportTest, TunnelPacketsAreDeliveredOnlyFromTheirPeerToThisComputer) {
  Node b = makeNode("10.204.0.2"), c = makeNode("10.204.0.3");
  ASSERT_FALSE(t_->update({network({b.info, c.info})}));
  struct Case {
    std::string name;
    core::Bytes packet;
    bool delivered;
  };
  // All arrive sealed by b: only packets from b's own address to this computer or to the virtual
  // broadcast are delivered.
  const std::vector<Case> cases = {
      {"to this computer", packet("10.204.0.2", "10.204.0.1"), true},
      {"virtual broadcast", packet("10.204.0.2", "10.204.255.255"), true},
      {"source is another peer's", packet("10.204.0.3", "10.204.0.1"), false},
      {"for a third computer", packet("10.204.0.2", "10.204.0.3"), false},
      {"not IPv4", core::Bytes(28, 0x60), false},
  };
  for (const auto& tc : cases) {
    delivered_.clear();
    ASSERT_FALSE(receiveRelayed(sealedBy(b, kKindTunnel, tc.packet))) << tc.name;
    EXPECT_EQ(delivered().size(), tc.delivered ? 1u : 0u) << tc.name;
  }

  delivered_.clear();
  const core::Bytes good = sealedBy(b, kKindTunnel, packet("10.204.0.2", "10.204.0.1"));
  ASSERT_FALSE(receiveRelayed(good));
  // The same sealed datagram a second time.
  ASSERT_FALSE(receiveRelayed(good)) << "a replay is dropped, not an error";
  core::Bytes tampered = sealedBy(b, kKindTunnel, packet("10.204.0.2", "10.204.0.1"));
  // One flipped bit makes the datagram fail to open; it is dropped, and receive still returns no
  // error.
  tampered.back() ^= 1;
  ASSERT_FALSE(receiveRelayed(tampered));
  Node stranger = makeNode("10.204.0.7");
  // A node in no network is no peer, so its datagram is dropped.
  ASSERT_FALSE(receiveRelayed(sealedBy(stranger, kKindTunnel, packet("10.204.0.7", "10.204.0.1"))));
  // Only the first arrival of the good datagram was delivered.
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(TransportTest, ADeliveryFailureIsTheCallersError) {
  Node b = makeNode("10.204.0.2");
  make("127.0.0.1:9");
  // Replaces the fixture's transport with one on the same wire and session whose adapter always
  // fails; no clock is passed here.
  t_ = Transport::newTransport(
      self_.session, wire_, "127.0.0.1:9",
      [](std::span<const std::span<std::uint8_t>>) { return core::Error::New("adapter gone"); },
      self_.info);
  ASSERT_FALSE(t_->update({network({b.info})}));
  EXPECT_EQ(receiveRelayed(sealedBy(b, kKindTunnel, packet("10.204.0.2", "10.204.0.1"))).text(),
            "adapter gone");
}

// A peer B with a socket of its own on loopback, to talk to the transport over a direct path.
class DirectPathTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // b's own UDP socket on a free loopback port; its address is announced as b's endpoint.
    peerSocket_ = std::move(*link::ListenUDP("127.0.0.1:0"));
    b_.info.Endpoint = peerSocket_->LocalAddr().String();
  }
  link::UdpAddr ours() { return *link::UdpAddr::Parse("127.0.0.1", t_->socketAddress()->port()); }
  // The next datagram the transport wrote to B directly, opened.
  std::optional<secure::Channel::Opened> nextDirect() {
    // Waits up to 300 ms at b's socket; nullopt when nothing comes or b cannot open what came.
    std::uint8_t buf[2048];
    link::UdpAddr from;
    (void)peerSocket_->SetReadDeadline(core::Clock::now() + 300ms);
    auto n = peerSocket_->ReadFrom(buf, from);
    if (!n) return std::nullopt;
    return openedBy(b_, core::ByteView(buf, *n));
  }
  void fromPeer(std::uint8_t kind, core::ByteView payload = {}) {
    core::Bytes datagram = sealedBy(b_, kind, payload);
    // Passing b's socket address as the source makes receive treat the datagram as direct.
    ASSERT_FALSE(t_->receive(datagram, peerSocket_->LocalAddr()));
  }

  Node b_ = makeNode("10.204.0.2");
  std::unique_ptr<link::PacketConn> peerSocket_;
};

TEST_F(DirectPathTest, ALiveDirectPathCarriesTunnelPacketsUntilItGoesStale) {
  ASSERT_FALSE(t_->update({network({b_.info})}));
  const core::Bytes p = packet("10.204.0.1", "10.204.0.2");
  ASSERT_FALSE(sendOne(p));
  // An endpoint in the peer list stays a candidate until b has answered from it.
  EXPECT_EQ(relayed().size(), 1u) << "a candidate endpoint alone is not a live path";
  EXPECT_EQ(t_->counts().direct, 0);

  fromPeer(kKindProbeAnswer);
  EXPECT_EQ(t_->counts().direct, 1);
  ASSERT_FALSE(sendOne(p));
  auto direct = nextDirect();
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->payload, p);
  EXPECT_TRUE(relayed().empty());

  // At exactly kDirectPathLifetime since b's last datagram the path already counts as stale.
  advance(kDirectPathLifetime);
  EXPECT_EQ(t_->counts().direct, 0);
  ASSERT_FALSE(sendOne(p));
  EXPECT_EQ(relayed().size(), 1u) << "10 s without a direct datagram: back to the relay";
}

TEST_F(DirectPathTest, AChangedEndpointEndsTheLivePathAtOnce) {
  ASSERT_FALSE(t_->update({network({b_.info})}));
  fromPeer(kKindProbeAnswer);
  // b's endpoint changes while its path is still within its lifetime.
  b_.info.Endpoint = "127.0.0.1:1";
  ASSERT_FALSE(t_->update({network({b_.info})}));
  EXPECT_EQ(t_->counts().direct, 0);
  ASSERT_FALSE(sendOne(packet("10.204.0.1", "10.204.0.2")));
  EXPECT_EQ(relayed().size(), 1u);
}

TEST_F(DirectPathTest, EachKindIsTakenOnlyOnItsPath) {
  ASSERT_FALSE(t_->update({network({b_.info})}));
  // A direct probe is answered directly; a relayed one is not answered at all.
  fromPeer(kKindProbe);
  auto answer = nextDirect();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, kKindProbeAnswer);
  // A probe that came by relay gets no answer on either path.
  ASSERT_FALSE(receiveRelayed(sealedBy(b_, kKindProbe, {})));
  EXPECT_TRUE(relayed().empty());
  EXPECT_FALSE(nextDirect());

  // Latency requests are answered on the path they came by.
  const core::Bytes token(16, 7);
  fromPeer(kKindLatencyRequest, token);
  answer = nextDirect();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, kKindLatencyAnswer);
  EXPECT_EQ(answer->payload, token);
  // The same token sent by relay is answered by relay.
  ASSERT_FALSE(receiveRelayed(sealedBy(b_, kKindLatencyRequest, token)));
  const auto frames = relayed();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(openedBy(b_, frames[0].payload)->kind, kKindLatencyAnswer);

  // A tunnel packet may come by either path.
  fromPeer(kKindTunnel, packet("10.204.0.2", "10.204.0.1"));
  EXPECT_EQ(delivered().size(), 1u);
}

// A batch from the adapter takes the same decisions as packet-by-packet sending: unicast packets
// on a live path go directly (several in one send), the rest by relay, broadcasts to everyone.
TEST_F(DirectPathTest, ABatchIsRoutedPacketByPacketAndSentTogether) {
  Node c = makeNode("10.204.0.3");
  ASSERT_FALSE(t_->update({network({b_.info, c.info})}));
  fromPeer(kKindProbeAnswer);  // b's direct path is alive; c has none
  tunnel::PacketBatch batch;
  std::vector<core::Bytes> toB;
  for (std::size_t i = 0; i < 6; ++i) {
    // Five packets with 1300 bytes of payload, then a last one with 1000.
    toB.push_back(packet("10.204.0.1", "10.204.0.2", 1000 + (i == 5 ? 0 : 300)));
    batch.push(toB.back());
  }
  batch.push(packet("10.204.0.1", "10.204.0.3"));
  batch.push(packet("10.204.0.1", "10.204.255.255"));
  batch.push(packet("10.204.0.9", "10.204.0.2"));  // not from this computer
  ASSERT_FALSE(t_->send(batch));
  std::vector<core::Bytes> direct;
  while (auto d = nextDirect()) direct.push_back(d->payload);
  toB.push_back(packet("10.204.0.1", "10.204.255.255"));  // b's copy of the broadcast
  // Direct datagrams come in the batch's order: b's six packets and then b's copy of the
  // broadcast; the packet not from this computer goes nowhere.
  EXPECT_EQ(direct, toB);
  std::size_t forB = 0, forC = 0;
  for (const auto& f : relayed()) {
    const auto ids = secure::IDs(f.payload);
    forB += ids->receiver == b_.info.ID;
    forC += ids->receiver == c.info.ID;
  }
  EXPECT_EQ(forB, 0u);
  EXPECT_EQ(forC, 2u) << "c's packet and c's copy of the broadcast";
}

// Datagrams the socket read together are opened one by one and their packets reach the
// adapter in one hand-over, in order.
TEST_F(DirectPathTest, DatagramsReadTogetherAreDeliveredTogether) {
  ASSERT_FALSE(t_->update({network({b_.info})}));
  auto ctx = core::Context().WithCancel();
  std::thread runner([&] { t_->run(ctx); });
  std::vector<core::Bytes> sent, datagrams;
  for (std::uint8_t i = 0; i < 20; ++i) {
    sent.push_back(packet("10.204.0.2", "10.204.0.1", 1200));
    // Each packet's last byte is its index, so a loss or a change of order shows in the
    // comparison.
    sent.back().back() = i;
    datagrams.push_back(sealedBy(b_, kKindTunnel, sent.back()));
  }
  std::vector<core::ByteView> views(datagrams.begin(), datagrams.end());
  std::this_thread::sleep_for(100ms);  // the read loop has asked for joined datagrams by now
  // All twenty sealed datagrams go in one batch write from b's socket to the transport's.
  ASSERT_FALSE(peerSocket_->WriteBatchTo(views, ours()));
  std::vector<core::Bytes> got;
  // Polls for up to 2 s, 200 times 10 ms, rebuilding the concatenated hand-overs each time until
  // all twenty are there.
  for (int i = 0; i < 200 && got.size() < sent.size(); ++i) {
    std::this_thread::sleep_for(10ms);
    got.clear();
    for (const auto& h : handed()) got.insert(got.end(), h.begin(), h.end());
  }
  ctx.Cancel();
  runner.join();
  EXPECT_EQ(got, sent);
}

// An adapter whose computer has the queued packets for the peers; it waits for nothing.
class QueuedDevice final : public tunnel::PacketDevice {
 public:
  void Close() override {}
  // Blocks until the context ends and never reports readable, so queued packets leave only when
  // the transport reads the device itself, as it does after a delivery.
  core::Error WaitReadable(const core::Context& ctx) override {
    ctx.Wait();
    return ctx.Err();
  }
  // Moves everything queued into the batch and empties the queue.
  core::Error ReadReady(tunnel::PacketBatch& out) override {
    out.clear();
    std::lock_guard lock(mu_);
    for (const auto& p : waiting_) (void)out.push(p);
    waiting_.clear();
    return {};
  }
  // Packets written to this device are discarded.
  core::Error WritePackets(std::span<const std::span<std::uint8_t>>) override { return {}; }
  void queue(core::Bytes packet) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(packet));
  }

 private:
  std::mutex mu_;
  std::vector<core::Bytes> waiting_;
};

// What the computer answered while packets were handed to the adapter goes out with the
// delivery itself, not later from the reader task; only IPv4 bytes are counted as sent.
TEST_F(TransportTest, WhatTheAdapterHasAfterADeliveryGoesOutWithIt) {
  Node b = makeNode("10.204.0.2");
  ASSERT_FALSE(t_->update({network({b.info})}));
  auto device = std::make_shared<QueuedDevice>();
  std::uint64_t sent = 0;
  // The callback adds up the bytes the transport reports as sent from the device.
  t_->setDevice(device, [&](std::uint64_t bytes) { sent += bytes; });
  const core::Bytes answer = packet("10.204.0.1", "10.204.0.2");
  device->queue(answer);
  // 40 bytes that are not IPv4, to be neither relayed nor counted.
  device->queue(core::Bytes(40, 0x60));
  // Delivering b's packet is what makes the transport read the device and send what waits there.
  ASSERT_FALSE(receiveRelayed(sealedBy(b, kKindTunnel, packet("10.204.0.2", "10.204.0.1"))));
  EXPECT_EQ(delivered().size(), 1u);
  const auto frames = relayed();
  ASSERT_EQ(frames.size(), 1u);
  const auto opened = openedBy(b, frames[0].payload);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, kKindTunnel);
  EXPECT_EQ(opened->payload, answer);
  EXPECT_EQ(sent, answer.size());
}

TEST_F(TransportTest, LocalOnlyDropsDirectDatagramsFromOutsideItsNetworks) {
  Node b = makeNode("10.204.0.2");
  t_->setLocalOnly(true);
  t_->setLanNetworks([] {
    return std::vector<LocalNetwork>{{{192, 168, 1, 10}, {255, 255, 255, 0}}};
  });
  ASSERT_FALSE(t_->update({network({b.info})}));
  const core::Bytes p = packet("10.204.0.2", "10.204.0.1");
  core::Bytes fromPublic = sealedBy(b, kKindTunnel, p);
  ASSERT_FALSE(t_->receive(fromPublic, *link::UdpAddr::Parse("8.8.8.8", 4000)));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(t_->counts().direct, 0);
  core::Bytes fromLan = sealedBy(b, kKindTunnel, p);
  ASSERT_FALSE(t_->receive(fromLan, *link::UdpAddr::Parse("192.168.1.20", 4000)));
  EXPECT_EQ(delivered().size(), 1u);
  EXPECT_EQ(t_->counts().direct, 1);
}

TEST_F(TransportTest, WithoutASocketEverythingIsRelayed) {
  Node b = makeNode("10.204.0.2");
  b.info.Endpoint = "127.0.0.1:5000";
  t_->dropSocket();
  EXPECT_FALSE(t_->hasSocket());
  ASSERT_FALSE(t_->update({network({b.info})}));
  // Without a socket, this probe answer from b's endpoint makes no live path.
  core::Bytes probe = sealedBy(b, kKindProbeAnswer, {});
  ASSERT_FALSE(t_->receive(probe, *link::UdpAddr::Parse("127.0.0.1", 5000)));
  ASSERT_FALSE(sendOne(packet("10.204.0.1", "10.204.0.2")));
  EXPECT_EQ(relayed().size(), 1u);
}

// The discovery datagram goes to the server's UDP port on every tick, but only with a token of
// exactly 32 bytes.
TEST_F(TransportTest, DiscoveryDatagramsCarryTheTokenOfThirtyTwoBytes) {
  for (std::size_t size : {31u, 32u, 33u}) {
    auto server = std::move(*link::ListenUDP("127.0.0.1:0"));
    // A UDP socket stands as the server, and the token is this computer's discovery value.
    make(server->LocalAddr().String(), core::Bytes(size, 0xab));
    auto ctx = core::Context().WithCancel();
    std::thread runner([&] { t_->run(ctx); });
    std::uint8_t buf[64];
    link::UdpAddr from;
    (void)server->SetReadDeadline(core::Clock::now() + 500ms);
    auto n = server->ReadFrom(buf, from);
    ctx.Cancel();
    runner.join();
    if (size != 32) {
      // With any other size nothing reaches the server within 500 ms.
      EXPECT_FALSE(n) << size;
      continue;
    }
    ASSERT_TRUE(n);
    // 36 bytes: the four ASCII bytes VMR1 followed by the 32-byte token.
    ASSERT_EQ(*n, 36u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "VMR1");
    EXPECT_EQ(core::Bytes(buf + 4, buf + 36), core::Bytes(32, 0xab));
    // The datagram leaves from the transport's own socket, the port peers reach it on.
    EXPECT_EQ(from.port(), t_->socketAddress()->port());
  }
}

TEST_F(TransportTest, RunEndsWithItsContextAndClosesTheWire) {
  auto ctx = core::Context().WithCancel();
  std::thread runner([&] { t_->run(ctx); });
  ctx.Cancel();
  runner.join();
  // Send returns an error once run has closed the wire.
  EXPECT_TRUE(wire_->Send(protocol::kFrameKeepalive, {})) << "the wire is closed";
}

}  // namespace
}  // namespace velmor::peer
