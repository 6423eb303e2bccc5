// The fixture itself, with the real programs: namespaces on one bridge, the coordinator serving
// every carrier to every node, agents that start, answer velmorctl and stop cleanly, and a
// teardown that leaves nothing behind. Every end-to-end test stands on these.
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "virtual_lan.h"

namespace velmor::integration {
namespace {

namespace fs = std::filesystem;

class VirtualLanFixture : public VirtualLanTest {
 protected:
  LanOptions lanOptions() const override { return {.gre = true}; }
};

// All nodes are cabled first: a node cabled later must not cut off those before it.
TEST_F(VirtualLanFixture, EveryNodeReachesTheCoordinatorOverEveryCarrier) {
  struct Carrier {
    std::string protocol, label;
  };
  const Carrier carriers[] = {{"tcp", "TCP"}, {"udp", "UDP"}, {"gre", "GRE"}};
  std::vector<AgentNode*> nodes;
  for (const std::string name : {"alpha", "bravo", "charlie"}) {
    auto node = lan_->addAgent(name);
    ASSERT_TRUE(succeeded(node));
    nodes.push_back(*node);
  }
  for (const AgentNode* a : nodes) {
    EXPECT_TRUE(a->run({adapterToolPath(), "check", kAdapter}).ok())
        << "the adapter of " << a->name() << " is not a marked TUN interface";
    auto settings = a->ctl({"settings", "show"});
    EXPECT_TRUE(settings.ok()) << settings.describe();
    EXPECT_NE(settings.out.find(lan_->coordinator().address()), std::string::npos) << settings.out;
    for (const auto& c : carriers) {
      // The node's deployment.json pins the certificate this coordinator made.
      auto check = a->ctl({"check-server", "--protocol", c.protocol});
      EXPECT_TRUE(check.ok()) << check.describe();
      EXPECT_NE(check.out.find(lan_->coordinator().address() + ": " + c.label), std::string::npos)
          << a->name() << " over " << c.protocol << ":\n"
          << check.out;
    }
  }
}

std::string hardwareAddress(const Namespace& ns, const std::string& link) {
  auto r = runProgram({systemTool("ip"), "-n", ns.name(), "-br", "link", "show", "dev", link});
  std::istringstream in(r.out);
  std::string name, state, address;
  in >> name >> state >> address;
  return address;
}

// A bridge left to itself takes the lowest hardware address of its ports, so cabling a node
// could change the hub's address under the nodes that already talk to it.
TEST_F(VirtualLanFixture, TheHubKeepsItsHardwareAddressAsNodesAreCabled) {
  const std::string first = hardwareAddress(lan_->underlay().hub(), "br0");
  ASSERT_FALSE(first.empty());
  for (const std::string name : {"alpha", "bravo", "charlie", "delta"}) {
    ASSERT_TRUE(succeeded(lan_->addAgent(name)));
    EXPECT_EQ(hardwareAddress(lan_->underlay().hub(), "br0"), first) << "after " << name;
  }
}

TEST_F(VirtualLanFixture, AgentsStartAnswerAndStopCleanly) {
  auto node = lan_->addAgent("alpha");
  ASSERT_TRUE(succeeded(node));
  AgentNode& a = **node;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(succeeded(a.start())) << "round " << round;
    auto s = a.state();
    ASSERT_TRUE(succeeded(s));
    // The VPN is on by default and a server is set, so the engine is at work.
    EXPECT_TRUE(s->Busy) << "round " << round << ": " << s->Status;
    ASSERT_TRUE(succeeded(a.stop())) << "round " << round;
    EXPECT_FALSE(fs::exists(a.deviceDir() + "/control.json")) << "round " << round;
  }
}

TEST_F(VirtualLanFixture, CoordinatorRestartsOnTheSameFolderAndPort) {
  auto node = lan_->addAgent("alpha", "tcp");
  ASSERT_TRUE(succeeded(node));
  for (int round = 0; round < 2; ++round) {
    auto check = (*node)->ctl({"check-server"});
    EXPECT_TRUE(check.ok()) << "round " << round << ": " << check.describe();
    ASSERT_TRUE(succeeded(lan_->coordinator().restart())) << "round " << round;
  }
  auto check = (*node)->ctl({"check-server"});
  EXPECT_TRUE(check.ok()) << check.describe();
}

std::set<std::string> hostLinks() {
  std::set<std::string> names;
  std::istringstream in(runProgram({systemTool("ip"), "-o", "link", "show"}).out);
  for (std::string line; std::getline(in, line);) {
    // "3: name@peer: <...>" or "3: name: <...>"
    auto start = line.find(": ");
    auto end = line.find_first_of(":@", start + 2);
    if (start != std::string::npos && end != std::string::npos)
      names.insert(line.substr(start + 2, end - start - 2));
  }
  return names;
}

bool processGone(pid_t pid) { return pid > 0 && !fs::exists("/proc/" + std::to_string(pid)); }

TEST(VirtualLanFixtureCleanup, TearDownLeavesNothingBehind) {
  if (auto reason = missingPrerequisite(); !reason.empty()) GTEST_SKIP() << reason;
  std::vector<std::string> namespaces;
  std::vector<pid_t> pids;
  std::string scratch;
  const auto linksBefore = hostLinks();
  {
    VirtualLan lan;
    auto e = lan.create({});
    if (e && e.text().find("cannot create a network namespace") != std::string::npos)
      GTEST_SKIP() << e.text();
    ASSERT_TRUE(succeeded(e));
    for (const std::string name : {"alpha", "bravo"}) {
      auto node = lan.addAgent(name);
      ASSERT_TRUE(succeeded(node));
      ASSERT_TRUE(succeeded((*node)->start()));
      namespaces.push_back((*node)->ns().name());
      pids.push_back((*node)->pid());
    }
    namespaces.push_back(lan.underlay().hub().name());
    pids.push_back(lan.coordinator().pid());
    scratch = lan.scratch();
    // The fixture works inside its namespaces only.
    for (const auto& link : hostLinks()) {
      if (linksBefore.count(link)) continue;
      for (const std::string ours : {"br0", "p1", "p2", "eth0", kAdapter})
        EXPECT_NE(link, ours) << "made in the host's namespace";
    }
  }
  for (const auto& ns : namespaces) EXPECT_FALSE(fs::exists("/run/netns/" + ns)) << ns;
  for (pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << "process " << pid;
  EXPECT_FALSE(fs::exists(scratch)) << scratch;
}

}  // namespace
}  // namespace velmor::integration
