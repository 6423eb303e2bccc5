// What crosses the virtual LAN besides unicast: a broadcast to the block's broadcast address
// reaches every peer, and a packet whose source is not the sender's own virtual address never
// reaches one.
#include "datagrams.h"
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

constexpr const char* kPassword = "broadcast-pw-1";
constexpr const char* kBroadcast = "10.204.255.255";
constexpr std::uint16_t kPort = 5999;
constexpr auto kDeliveryGuard = 30s;

class VirtualLanBroadcast : public VirtualLanTest {
 protected:
  // alpha, bravo and charlie, all in one network, each seeing the other two.
  void SetUp() override {
    VirtualLanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto nodes = startAgents({"alpha", "bravo", "charlie"});
    ASSERT_TRUE(succeeded(nodes));
    nodes_ = *nodes;
    ASSERT_TRUE(succeeded(createNetwork(*nodes_[0], "hall", kPassword)));
    for (int i : {1, 2}) ASSERT_TRUE(succeeded(joinNetwork(*nodes_[i], "hall", kPassword)));
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(
          succeeded(waitMembers(*nodes_[i], "hall", {nodes_[(i + 1) % 3], nodes_[(i + 2) % 3]})));
  }

  std::string address(int i) {
    auto a = virtualAddress(*nodes_[i]);
    EXPECT_TRUE(succeeded(a));
    return a ? *a : "";
  }

  std::vector<AgentNode*> nodes_;
};

bool hasPayload(const std::vector<Datagram>& got, const std::string& payload) {
  for (const auto& d : got)
    if (d.payload == payload) return true;
  return false;
}

TEST_F(VirtualLanBroadcast, ReachesEveryPeer) {
  std::vector<UdpListener> listeners;
  for (int i : {1, 2}) {
    auto l = UdpListener::Open(nodes_[i]->ns(), kPort);
    ASSERT_TRUE(succeeded(l));
    listeners.push_back(std::move(*l));
  }
  const std::string from = address(0);
  for (int n = 0; n < 3; ++n)
    ASSERT_TRUE(succeeded(sendUdp(nodes_[0]->ns(), kBroadcast, kPort, "hello-all")));
  for (int i : {1, 2}) {
    auto got =
        listeners[i - 1].receive([](const auto& got) { return !got.empty(); }, kDeliveryGuard);
    ASSERT_FALSE(got.empty()) << nodes_[i]->name() << " received no broadcast";
    EXPECT_EQ(got[0].source, from);
    EXPECT_EQ(got[0].payload, "hello-all");
  }
}

// Each forged packet is followed by a genuine one on the same way: once the genuine one has
// arrived, the forged one would have arrived before it.
TEST_F(VirtualLanBroadcast, ForgedSourceNeverArrives) {
  const std::string alpha = address(0), bravo = address(1), charlie = address(2);
  struct Forgery {
    std::string what, source, destination;
  };
  const Forgery cases[] = {
      {"another member's address", charlie, bravo},
      {"an address nobody holds", "10.204.254.253", bravo},
      {"an address outside the virtual block", "192.0.2.7", bravo},
      {"another member's address, broadcast", charlie, kBroadcast},
  };
  auto capture = Capture::Open(nodes_[1]->ns(), kAdapter);
  ASSERT_TRUE(succeeded(capture));
  int n = 0;
  for (const auto& c : cases) {
    const std::string forged = "forged-" + std::to_string(n);
    const std::string genuine = "genuine-" + std::to_string(n++);
    ASSERT_TRUE(
        succeeded(sendForged(nodes_[0]->ns(), kAdapter, c.source, c.destination, kPort, forged)))
        << c.what;
    ASSERT_TRUE(succeeded(sendUdp(nodes_[0]->ns(), bravo, kPort, genuine))) << c.what;
    auto got =
        capture->receive([&](const auto& got) { return hasPayload(got, genuine); }, kDeliveryGuard);
    ASSERT_TRUE(hasPayload(got, genuine)) << c.what << ": the genuine packet never came";
    for (const auto& d : got) {
      EXPECT_NE(d.payload, forged) << c.what << ": arrived from " << d.source;
      if (d.payload == genuine) {
        EXPECT_EQ(d.source, alpha) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace velmor::integration
