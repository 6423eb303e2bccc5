// The whole product on one machine: a coordinator in the hub namespace of an underlay LAN, and
// agents in namespaces of their own cabled to it. Everything it made (namespaces, bridge, veths,
// processes, the scratch folder) goes when it is destroyed, also after a failed check.
//
//   VirtualLan lan;
//   lan.create({});                                   // underlay, coordinator init + serve
//   AgentNode* a = *lan.addAgent("alpha");            // namespace, adapter, settings
//   a->start(); a->waitOnline();
//   createNetwork(*a, "lab", "password1"); joinNetwork(*b, "lab", "password1");
//   waitMembers(*a, "lab", {b});  a->ping(virtualAddress(*b));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_node.h"
#include "coordinator_server.h"
#include "netns.h"

namespace velmor::integration {

struct LanOptions {
  bool gre = false;  // the coordinator also serves QUIC over GRE
  // libpq connection settings reachable from the hub (a Unix socket): the coordinator keeps its
  // state there as server "a" with its link on port 7444, and more servers can join (addServer).
  std::string postgresql;
};

// Why these tests cannot run here (not root, no TUN device, no ip tool), or empty.
std::string missingPrerequisite();

class VirtualLan {
 public:
  VirtualLan();
  ~VirtualLan();
  VirtualLan(const VirtualLan&) = delete;
  VirtualLan& operator=(const VirtualLan&) = delete;

  // The scratch folder, the underlay and a serving coordinator from a fresh deployment.
  core::Error create(const LanOptions& options);
  // A new computer, installed and set up for this coordinator, not started yet. protocol is
  // velmorctl's --protocol value; empty leaves the default (auto).
  // server: the one it is set up for; none: the first.
  core::Result<AgentNode*> addAgent(const std::string& name, const std::string& protocol = {},
                                    const CoordinatorServer* server = nullptr);
  // A namespace of the LAN's own cabled to the underlay, for a computer the caller sets up
  // itself (one that runs another system's agent), and its address there.
  struct Node {
    std::unique_ptr<Namespace> ns;
    std::string underlayAddress;
  };
  core::Result<Node> addNode(const std::string& name);
  // Another server of the deployment (PostgreSQL only) in the hub, joined and serving on the
  // port, its link on the port after it; the directory is signed again to name it.
  core::Result<CoordinatorServer*> addServer(const std::string& id, int port);

  CoordinatorServer& coordinator() { return *coordinator_; }
  Underlay& underlay() { return *underlay_; }
  const std::vector<std::unique_ptr<AgentNode>>& agents() const { return agents_; }
  const std::string& scratch() const { return scratch_; }
  // The logs of the coordinator and of every agent, for a failure report.
  std::string diagnostics() const;

 private:
  std::string prefix_, scratch_;
  std::unique_ptr<Underlay> underlay_;
  std::unique_ptr<CoordinatorServer> coordinator_;
  std::vector<std::unique_ptr<CoordinatorServer>> servers_;  // joined after the first
  std::vector<std::unique_ptr<AgentNode>> agents_;
};

// velmorctl network create / join with the password on standard input.
core::Error createNetwork(const Computer& agent, const std::string& network,
                          const std::string& password);
core::Error joinNetwork(const Computer& agent, const std::string& network,
                        const std::string& password);

// The network of that name in a state, or nullptr.
const protocol::NetworkInfo* findNetwork(const desktop::State& state, const std::string& name);
// The member with that device ID in a network, or nullptr.
const protocol::DeviceInfo* findMember(const protocol::NetworkInfo& network, const std::string& id);

// Waits until viewer holds the network with each of peers in it, online, with the address and
// ID the peer itself reports. Returns the viewer's state.
core::Result<desktop::State> waitMembers(const Computer& viewer, const std::string& network,
                                         const std::vector<const Computer*>& peers);

// The agent's own virtual address (it must be online).
core::Result<std::string> virtualAddress(const Computer& agent);

// For ASSERT_TRUE(succeeded(...)): passes on no error, else fails with the error's text.
::testing::AssertionResult succeeded(const core::Error& e);
template <class T>
::testing::AssertionResult succeeded(const core::Result<T>& r) {
  return succeeded(r.error());
}

// A test with a VirtualLan: skipped with the reason where these tests cannot run, and the logs
// printed after a failure.
class VirtualLanTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual LanOptions lanOptions() const { return {}; }

  // Adds the agents, starts them and waits until every one is online.
  core::Result<std::vector<AgentNode*>> startAgents(const std::vector<std::string>& names,
                                                    const std::string& protocol = {});

  std::unique_ptr<VirtualLan> lan_;
};

}  // namespace velmor::integration
