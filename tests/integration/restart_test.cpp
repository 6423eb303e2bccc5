// Addresses are stable: across a restart of the coordinator (every agent comes back by itself)
// and of an agent; only "velmorctl new-ip" gives a computer a new identity and address.
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

constexpr const char* kPassword = "restart-pw-1";

using VirtualLanRestart = VirtualLanTest;

struct Seen {
  std::string id, ip;
  std::uint64_t connections = 0;
};

Seen seenNow(const AgentNode& n) {
  auto s = n.waitOnline();
  EXPECT_TRUE(succeeded(s));
  return s ? Seen{s->Self.ID, s->Self.IP, s->Connections} : Seen{};
}

TEST_F(VirtualLanRestart, EveryAgentComesBackAfterTheCoordinatorRestartsAndKeepsItsAddress) {
  auto nodes = startAgents({"alpha", "bravo", "charlie"});
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  ASSERT_TRUE(succeeded(createNetwork(a, "lab", kPassword)));
  ASSERT_TRUE(succeeded(joinNetwork(b, "lab", kPassword)));
  ASSERT_TRUE(succeeded(waitMembers(a, "lab", {&b})));
  std::vector<Seen> before;
  for (auto* n : *nodes) before.push_back(seenNow(*n));

  ASSERT_TRUE(succeeded(lan_->coordinator().stop()));
  // Every agent notices and waits to try again; nobody tells it to.
  for (auto* n : *nodes)
    ASSERT_TRUE(
        succeeded(n->waitState([](const desktop::State& s) { return !s.Connected && s.Busy; },
                               "disconnected and retrying")));
  ASSERT_TRUE(succeeded(lan_->coordinator().start()));

  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const AgentNode& n = *(*nodes)[i];
    auto s = n.waitState(
        [&](const desktop::State& s) {
          return s.Connected && s.Connections > before[i].connections;
        },
        "logged in again");
    ASSERT_TRUE(succeeded(s));
    EXPECT_EQ(s->Self.IP, before[i].ip) << n.name();
    EXPECT_EQ(s->Self.ID, before[i].id) << n.name();
  }
  // The network survived the restart, and the LAN works again.
  ASSERT_TRUE(succeeded(waitMembers(a, "lab", {&b})));
  ASSERT_TRUE(succeeded(waitMembers(b, "lab", {&a})));
  auto r = a.ping(before[1].ip);
  EXPECT_TRUE(r.ok()) << r.describe();
}

// Many rounds: each start logs in while the service is still setting up its data directory, and
// the login writes files there (the allocation receipt, the directory, the adapter record), so a
// start that cannot bear files coming and going shows up within a few rounds.
constexpr int kRestartRounds = 20;

TEST_F(VirtualLanRestart, AnAgentRestartKeepsItsAddress) {
  auto nodes = startAgents({"alpha"});
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  const Seen first = seenNow(a);
  for (int round = 0; round < kRestartRounds; ++round) {
    ASSERT_TRUE(succeeded(a.restart())) << "round " << round;
    auto s = a.waitOnline();
    ASSERT_TRUE(succeeded(s)) << "round " << round;
    EXPECT_EQ(s->Self.IP, first.ip) << "round " << round;
    EXPECT_EQ(s->Self.ID, first.id) << "round " << round;
  }
}

TEST_F(VirtualLanRestart, NewIpGivesANewIdentityAndAddress) {
  auto nodes = startAgents({"alpha"});
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  const Seen old = seenNow(a);
  auto r = a.ctl({"new-ip", "--yes"});
  ASSERT_TRUE(r.ok()) << r.describe();
  auto s = a.waitState(
      [&](const desktop::State& s) {
        return s.Connected && !s.Self.ID.empty() && s.Self.ID != old.id;
      },
      "online with a new identity");
  ASSERT_TRUE(succeeded(s));
  EXPECT_NE(s->Self.IP, old.ip);
  EXPECT_FALSE(s->Self.IP.empty());
  // And it stays the new one across a restart.
  ASSERT_TRUE(succeeded(a.restart()));
  auto again = a.waitOnline();
  ASSERT_TRUE(succeeded(again));
  EXPECT_EQ(again->Self.ID, s->Self.ID);
  EXPECT_EQ(again->Self.IP, s->Self.IP);
}

}  // namespace
}  // namespace velmor::integration
