// The coordinator killed (SIGKILL) and started again while every agent is online and a network
// change is on its way: every agent comes back by itself with the address it had, and nothing
// the server keeps (members, networks, addresses) is lost or doubled. A change the agent was told
// succeeded is there afterwards; one cut short is there for everyone or for no one.
#include <signal.h>

#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "coordinator/store.h"
#include "virtual_lan.h"
#include "wait.h"

namespace velmor::integration {
namespace {

constexpr const char* kPassword = "kill-pw-12";

struct Change {
  std::string what;
  const char* agent;  // who asks for it
  std::vector<std::string> args;
};

// Kills the server process outright and serves again on the same folder and port.
core::Error killAndRestart(CoordinatorServer& server) {
  if (::kill(server.pid(), SIGKILL) != 0) return core::Error::New("kill failed");
  if (!waitUntil(30s, [&] { return !server.running(); }))
    return core::Error::New("the killed coordinator did not end");
  return server.start();
}

// The network of that name in every agent's view must be the same: the same ID and the same
// members, each once.
::testing::AssertionResult agreeOn(const std::vector<AgentNode*>& nodes, const std::string& name,
                                   std::set<std::string>* members) {
  std::optional<std::string> id;
  std::optional<std::set<std::string>> seen;
  for (AgentNode* n : nodes) {
    auto s = n->state();
    if (!s) return ::testing::AssertionFailure() << n->name() << ": " << s.error().text();
    int copies = 0;
    for (const auto& net : s->Networks) {
      if (net.Name != name) continue;
      ++copies;
      std::set<std::string> ids;
      for (const auto& d : net.Devices)
        if (!ids.insert(d.ID).second)
          return ::testing::AssertionFailure() << n->name() << " sees " << d.Name << " twice";
      if (id && *id != net.ID) return ::testing::AssertionFailure() << name << " has two IDs";
      id = net.ID;
      if (seen && *seen != ids)
        return ::testing::AssertionFailure() << n->name() << " sees other members";
      seen = ids;
    }
    if (copies > 1)
      return ::testing::AssertionFailure() << n->name() << " sees " << name << " twice";
  }
  if (members) *members = seen.value_or(std::set<std::string>{});
  return ::testing::AssertionSuccess();
}

using CoordinatorKillTest = VirtualLanTest;

TEST_F(CoordinatorKillTest, NothingIsLostOrDoubledWhenTheServerDiesMidChange) {
  auto started = startAgents({"alpha", "bravo", "charlie"});
  ASSERT_TRUE(succeeded(started));
  std::map<std::string, AgentNode*> node;
  for (AgentNode* n : *started) node[n->name()] = n;
  ASSERT_TRUE(succeeded(createNetwork(*node["alpha"], "lab", kPassword)));
  ASSERT_TRUE(succeeded(joinNetwork(*node["bravo"], "lab", kPassword)));
  ASSERT_TRUE(succeeded(waitMembers(*node["alpha"], "lab", {node["bravo"]})));

  struct Identity {
    std::string id, ip;
  };
  std::map<std::string, Identity> before;
  for (auto& [name, n] : node) {
    auto s = n->waitOnline();
    ASSERT_TRUE(succeeded(s));
    before[name] = {s->Self.ID, s->Self.IP};
  }

  const std::vector<Change> changes = {
      {"charlie joins", "charlie", {"network", "join", "lab", "--password-stdin"}},
      {"alpha renames", "alpha", {"network", "rename", "lab", "lab2"}},
      {"bravo leaves", "bravo", {"network", "leave", "lab2"}},
      {"alpha creates", "alpha", {"network", "create", "second", "--password-stdin"}},
  };
  std::mt19937 rng(1215);
  std::string name = "lab";
  for (const auto& change : changes) {
    std::map<std::string, std::uint64_t> connections;
    for (auto& [n, agent] : node) connections[n] = agent->state()->Connections;
    // The change is asked for, and the server dies a random moment later: before it reads the
    // frame, while it writes the store, or after.
    auto asked = std::async(std::launch::async, [&] {
      return node[change.agent]->ctl(change.args, std::string(kPassword) + "\n");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    ASSERT_TRUE(succeeded(killAndRestart(lan_->coordinator()))) << change.what;
    const ProgramResult answer = asked.get();
    std::printf("[ figures  ] %s with the server killed: velmorctl %s\n", change.what.c_str(),
                answer.ok() ? "was told it succeeded" : "was told it failed");

    // Back by themselves, with their addresses.
    for (auto& [n, agent] : node) {
      const std::uint64_t had = connections[n];
      auto s = agent->waitState(
          [had](const desktop::State& s) { return s.Connected && s.Connections > had; },
          "logged in again after the kill");
      ASSERT_TRUE(succeeded(s)) << change.what;
      EXPECT_EQ(s->Self.ID, before[n].id) << n;
      EXPECT_EQ(s->Self.IP, before[n].ip) << n;
    }
    // A change reported done is there; whatever happened, everyone sees the same.
    if (change.what == "alpha renames" && answer.ok()) name = "lab2";
    if (change.what == "alpha renames" && !answer.ok()) {
      auto s = node["alpha"]->state();
      ASSERT_TRUE(succeeded(s));
      if (findNetwork(*s, "lab2")) name = "lab2";
    }
    std::set<std::string> members;
    // Member lists arrive a moment after the login: let every view settle on one answer.
    ASSERT_TRUE(waitUntil(60s, [&] { return bool(agreeOn(*started, name, &members)); }))
        << change.what << ": " << agreeOn(*started, name, &members).message();
    if (change.what == "charlie joins" && answer.ok()) {
      EXPECT_TRUE(members.contains(before["charlie"].id));
    }
    if (change.what == "bravo leaves" && answer.ok()) {
      EXPECT_FALSE(members.contains(before["bravo"].id));
    }
    EXPECT_TRUE(members.contains(before["alpha"].id)) << "the owner is always a member";
  }

  // The server's own record: every device once, with the address it had, none shared.
  ASSERT_TRUE(succeeded(lan_->coordinator().stop()));
  auto store = coordinator::Store::Open(lan_->coordinator().dir() + "/coordinator.db");
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_FALSE((*store)->Atomically([&](coordinator::Store::Tx& tx) -> core::Error {
    auto used = tx.UsedIPs();
    EXPECT_TRUE(used);
    EXPECT_EQ(used->size(), before.size());
    for (const auto& [n, id] : before) {
      auto d = tx.Device(id.id);
      EXPECT_TRUE(d && *d) << n;
      if (d && *d) {
        EXPECT_EQ((*d)->ip, id.ip) << n;
      }
      auto owner = tx.DeviceWithIP(id.ip);
      EXPECT_TRUE(owner && *owner && **owner == id.id) << n;
    }
    auto count = tx.NetworkCount();
    EXPECT_TRUE(count);
    EXPECT_LE(*count, 2);
    return {};
  }));
}

}  // namespace
}  // namespace velmor::integration
