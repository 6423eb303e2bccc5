// One deployment on three coordinator servers over one PostgreSQL database, with agents spread
// over them: two computers on different servers reach each other through the relay, and a
// server killed outright sends its computers to the others, where they keep their addresses.
#include "support/postgres_cluster.h"
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

using coordinator::testing::PostgresCluster;
using coordinator::testing::SharedPostgresCluster;

constexpr const char* kPassword = "cluster-pw-1";

class VirtualLanCluster : public VirtualLanTest {
 protected:
  void SetUp() override {
    if (auto missing = PostgresCluster::MissingPrerequisite(); !missing.empty())
      GTEST_SKIP() << missing;
    auto pg = SharedPostgresCluster();
    ASSERT_TRUE(succeeded(pg));
    auto database = (*pg)->CreateDatabase();
    ASSERT_TRUE(succeeded(database));
    // The servers live in the hub's namespace: the Unix socket reaches the database from there.
    connection_ = (*pg)->SocketConnection(database->substr(database->rfind('=') + 1));
    VirtualLanTest::SetUp();
  }
  LanOptions lanOptions() const override {
    LanOptions o;
    o.postgresql = connection_;
    return o;
  }

  std::string connection_;
};

// The computers' datagrams to each other are dropped both ways, so that what they exchange
// goes through the servers.
core::Error cutDirectPath(const AgentNode& a, const AgentNode& b) {
  const std::string rules =
      "table inet velmor_cut {\n chain c {\n  type filter hook input priority 0;\n"
      "  ip saddr {" +
      a.underlayAddress() + ", " + b.underlayAddress() + "} meta l4proto udp drop\n }\n}\n";
  for (const AgentNode* n : {&a, &b}) {
    auto r = n->run({"nft", "-f", "-"}, rules);
    if (!r.ok()) return core::Error::New("nft: " + r.describe());
  }
  return {};
}

core::Error waitRelayed(const AgentNode& viewer, const AgentNode& peer) {
  auto id = peer.state();
  if (!id) return id.error();
  auto s = viewer.waitState(
      [&](const desktop::State& s) {
        for (const auto& n : s.Networks)
          if (const auto* m = findMember(n, id->Self.ID);
              m && m->Online && m->Connection == "Internet")
            return true;
        return false;
      },
      "the peer reached through the server", 60s);
  return s.error();
}

TEST_F(VirtualLanCluster, ComputersOnDifferentServersPingThroughTheRelayAndSurviveAKilledServer) {
  if (systemTool("nft").empty())
    GTEST_SKIP() << "nft is not installed: the direct path cannot be cut";
  auto b = lan_->addServer("b", 7453);
  ASSERT_TRUE(succeeded(b));
  auto c = lan_->addServer("c", 7463);
  ASSERT_TRUE(succeeded(c));
  auto alpha = lan_->addAgent("alpha", "tcp", &lan_->coordinator());
  ASSERT_TRUE(succeeded(alpha));
  auto bravo = lan_->addAgent("bravo", "tcp", *b);
  ASSERT_TRUE(succeeded(bravo));
  for (AgentNode* n : {*alpha, *bravo}) {
    ASSERT_TRUE(succeeded(n->start()));
    ASSERT_TRUE(succeeded(n->waitOnline()));
  }
  AgentNode& a = **alpha;
  AgentNode& br = **bravo;
  ASSERT_TRUE(succeeded(createNetwork(a, "lab", kPassword)));
  ASSERT_TRUE(succeeded(joinNetwork(br, "lab", kPassword)));
  ASSERT_TRUE(succeeded(waitMembers(a, "lab", {&br})));
  ASSERT_TRUE(succeeded(waitMembers(br, "lab", {&a})));
  // Each knows every server from the signed directory it got at login.
  auto seen = br.waitState([](const desktop::State& s) { return s.Servers.size() == 3; },
                           "a directory of three servers");
  ASSERT_TRUE(succeeded(seen));

  ASSERT_TRUE(succeeded(cutDirectPath(a, br)));
  ASSERT_TRUE(succeeded(waitRelayed(a, br)));
  auto bravoIP = virtualAddress(br);
  ASSERT_TRUE(succeeded(bravoIP));
  auto r = a.ping(*bravoIP);
  EXPECT_TRUE(r.ok()) << "alpha (server a) to bravo (server b) through the relay\n" << r.describe();

  // Server b dies: bravo moves on to another server and keeps its address and identity.
  const auto before = br.state();
  ASSERT_TRUE(succeeded(before));
  (*b)->kill();
  auto moved = br.waitState(
      [&](const desktop::State& s) { return s.Connected && s.Connections > before->Connections; },
      "logged in to another server");
  ASSERT_TRUE(succeeded(moved));
  EXPECT_NE(moved->ServerAddress, (*b)->address());
  EXPECT_EQ(moved->Self.IP, before->Self.IP);
  EXPECT_EQ(moved->Self.ID, before->Self.ID);
  ASSERT_TRUE(succeeded(waitMembers(a, "lab", {&br})));
  r = a.ping(*bravoIP);
  EXPECT_TRUE(r.ok()) << "after the failover\n" << r.describe();
}

}  // namespace
}  // namespace velmor::integration
