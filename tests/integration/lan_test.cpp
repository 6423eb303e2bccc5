// Computers on one virtual LAN: they log in, two of them share a network made with velmorctl,
// and ping goes between their virtual addresses both ways, over every carrier. A computer
// outside the network neither sees them nor reaches them.
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

constexpr const char* kPassword = "lab-password-1";

// ping -c 3: every echo answered.
void expectPing(const AgentNode& from, const AgentNode& to) {
  auto address = virtualAddress(to);
  ASSERT_TRUE(succeeded(address));
  auto r = from.ping(*address);
  EXPECT_TRUE(r.ok()) << from.name() << " -> " << to.name() << "\n" << r.describe();
  EXPECT_NE(r.out.find(" 0% packet loss"), std::string::npos)
      << from.name() << " -> " << to.name() << "\n"
      << r.out;
}

// Makes the network on owner, joins the others, and waits until every member sees every other.
void shareNetwork(const std::string& network, AgentNode& owner,
                  const std::vector<const Computer*>& joiners) {
  ASSERT_TRUE(succeeded(createNetwork(owner, network, kPassword)));
  for (const Computer* j : joiners) ASSERT_TRUE(succeeded(joinNetwork(*j, network, kPassword)));
  std::vector<const Computer*> all = joiners;
  all.push_back(&owner);
  for (const Computer* viewer : all) {
    std::vector<const Computer*> others;
    for (const Computer* n : all)
      if (n != viewer) others.push_back(n);
    ASSERT_TRUE(succeeded(waitMembers(*viewer, network, others))) << viewer->name();
  }
}

using VirtualLanPing = VirtualLanTest;

TEST_F(VirtualLanPing, TwoOfThreeShareANetworkAndPingBothWays) {
  auto nodes = startAgents({"alpha", "bravo", "charlie"});
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  AgentNode& c = *(*nodes)[2];
  ASSERT_NO_FATAL_FAILURE(shareNetwork("lab", a, {&b}));

  expectPing(a, b);
  expectPing(b, a);

  // As a person reads it: the network with both online, and the other computer with its address.
  struct View {
    const AgentNode* viewer;
    const AgentNode* peer;
  };
  for (const View& v : {View{&a, &b}, View{&b, &a}}) {
    auto peerAddress = virtualAddress(*v.peer);
    ASSERT_TRUE(succeeded(peerAddress));
    auto status = v.viewer->ctl({"status"});
    ASSERT_TRUE(status.ok()) << status.describe();
    EXPECT_NE(status.out.find("lab  (2/2)"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(v.peer->name()), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(*peerAddress), std::string::npos) << status.out;
  }

  // charlie holds no network, sees neither of them, and cannot reach them.
  auto seen = c.state();
  ASSERT_TRUE(succeeded(seen));
  EXPECT_TRUE(seen->Networks.empty());
  auto status = c.ctl({"status"});
  EXPECT_EQ(status.out.find("alpha"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("bravo"), std::string::npos) << status.out;
  auto toA = virtualAddress(a);
  ASSERT_TRUE(succeeded(toA));
  EXPECT_FALSE(c.ping(*toA, 2).ok()) << "charlie reached alpha without sharing a network";
}

struct CarrierCase {
  std::string protocol;   // velmorctl's --protocol
  std::string transport;  // State.Transport once logged in
};

void PrintTo(const CarrierCase& c, std::ostream* os) { *os << c.protocol; }

class VirtualLanCarrier : public VirtualLanTest, public ::testing::WithParamInterface<CarrierCase> {
 protected:
  LanOptions lanOptions() const override { return {.gre = true}; }
};

TEST_P(VirtualLanCarrier, LoginNetworkAndPing) {
  auto nodes = startAgents({"alpha", "bravo"}, GetParam().protocol);
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  for (AgentNode* n : {&a, &b}) {
    auto s = n->state();
    ASSERT_TRUE(succeeded(s));
    EXPECT_EQ(s->Transport, GetParam().transport) << n->name();
  }
  ASSERT_NO_FATAL_FAILURE(shareNetwork("carriers", a, {&b}));
  expectPing(a, b);
  expectPing(b, a);
}

// "tcp" relays all peer traffic over TLS; "udp" and "gre" log in over QUIC; auto tries TCP
// first.
INSTANTIATE_TEST_SUITE_P(Carriers, VirtualLanCarrier,
                         ::testing::Values(CarrierCase{"tcp", "TCP"}, CarrierCase{"udp", "UDP"},
                                           CarrierCase{"gre", "GRE"}, CarrierCase{"auto", "TCP"}),
                         [](const auto& info) { return info.param.protocol; });

}  // namespace
}  // namespace velmor::integration
