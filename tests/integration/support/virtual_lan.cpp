/*
 * Builds and tears down a whole test LAN: VirtualLan makes a scratch folder, an Underlay with its
 * hub, and a first coordinator server in the hub namespace, then adds further servers, plain nodes
 * and agent nodes cabled to the bridge. Agents are installed against a coordinator's deployment
 * file and address, and are started separately. The free functions drive an agent through its
 * control tool or wait on the state agents report. VirtualLanTest is a gtest fixture that skips
 * when the machine cannot host the LAN, builds it in SetUp, and prints every log when a test has
 * failed.
 */
#include "virtual_lan.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace velmor::integration {

namespace {

// The underlay: a private /24 apart from the virtual block 10.204.0.0/16 (the agent refuses an
// adapter whose subnet collides with another interface's). It exists only inside the test's
// namespaces, so the host's own addresses never meet it.
constexpr const char* kUnderlaySubnet = "172.30.0";
// Inside the hub namespace, so any port is free.
constexpr const char* kServerPort = "7443";
// The first coordinator's cluster link sits one port above kServerPort, as addServer gives each
// further server port + 1 for its link, so a caller's port needs the next one free too.
constexpr const char* kLinkPort = "7444";

}  // namespace

// Empty when everything is present; otherwise the first missing item, which SetUp turns into a
// skip.
std::string missingPrerequisite() {
  if (::geteuid() != 0) return "needs root: makes network namespaces, a bridge and TUN interfaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  for (const char* tool : {"ip", "ping"})
    if (systemTool(tool).empty())
      return std::string("the ") + tool + " tool is not installed (scripts/setup-deps.sh)";
  return {};
}

::testing::AssertionResult succeeded(const core::Error& e) {
  // Lets a test write EXPECT_TRUE(succeeded(e)) and see the error's text when it fails.
  if (!e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << e.text();
}

VirtualLan::VirtualLan() {
  // Keeps several LANs of one process apart: process 4242's second LAN gets "velmor-it-4242-2",
  // from which the sweep reads 4242 back as its owner.
  static std::atomic<int> sequence{0};
  prefix_ =
      std::string(kNamePrefix) + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
}

VirtualLan::~VirtualLan() {
  // Agents first, so that none reconnects to a server that is going away; each takes its
  // namespace with it. Then the server, the hub with the bridge, and the files.
  agents_.clear();
  for (auto& s : servers_)
    if (s->running()) (void)s->stop();
  servers_.clear();
  if (coordinator_ && coordinator_->running()) (void)coordinator_->stop();
  coordinator_.reset();
  // Destroying the Underlay removes the hub namespace, taking the bridge and the hub ends of every
  // cable with it.
  underlay_.reset();
  // Empty when create never got past mkdtemp.
  if (!scratch_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
}

core::Error VirtualLan::create(const LanOptions& options) {
  static std::once_flag swept;
  // Once per process, before its first LAN, so leftovers of killed earlier runs cannot clash with
  // the names or the subnet used here.
  std::call_once(swept, sweepLeftovers);
  // mkdtemp replaces the Xs; the folder keeps prefix_, so a later sweep can find its owner.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return core::Error::System("mkdtemp", errno);
  scratch_ = tmpl;
  underlay_ = std::make_unique<Underlay>(prefix_, kUnderlaySubnet);
  if (auto e = underlay_->create()) return e;
  coordinator_ = std::make_unique<CoordinatorServer>(underlay_->hub(), scratch_ + "/server",
                                                     underlay_->hubAddress() + ":" + kServerPort);
  std::vector<std::string> cluster;
  // With a PostgreSQL setting the first coordinator becomes cluster member "a" with its link on
  // kLinkPort; otherwise init gets no cluster arguments.
  if (!options.postgresql.empty())
    cluster = {"--postgresql", options.postgresql,
               "--id",         "a",
               "--link",       underlay_->hubAddress() + ":" + kLinkPort};
  if (auto e = coordinator_->init(options.gre, cluster)) return e;
  return coordinator_->start();
}

core::Result<CoordinatorServer*> VirtualLan::addServer(const std::string& id, int port) {
  // Every server lives in the hub namespace at the hub address, so only ports tell them apart:
  // port 8443 means a link on 8444.
  const std::string host = underlay_->hubAddress();
  auto s = std::make_unique<CoordinatorServer>(underlay_->hub(), scratch_ + "/server-" + id,
                                               host + ":" + std::to_string(port));
  if (auto e =
          s->join(*coordinator_, {"--id", id, "--link", host + ":" + std::to_string(port + 1)}))
    return e;
  if (auto e = s->start()) return e;
  if (auto e = s->signDirectory()) return e;
  // Only a server that joined, started and signed is kept and later stopped by the destructor; one
  // that failed is destroyed on return.
  servers_.push_back(std::move(s));
  return servers_.back().get();
}

// If attach fails, the new namespace is removed as ns goes out of scope; addresses count every
// attached node, so the first gets 172.30.0.11.
core::Result<VirtualLan::Node> VirtualLan::addNode(const std::string& name) {
  auto ns = std::make_unique<Namespace>(prefix_ + "-" + name);
  if (auto e = ns->create()) return e;
  auto address = underlay_->attach(*ns);
  if (!address) return address.error();
  return Node{std::move(ns), *address};
}

core::Result<AgentNode*> VirtualLan::addAgent(const std::string& name, const std::string& protocol,
                                              const CoordinatorServer* server) {
  auto made = addNode(name);
  if (!made) return made.error();
  auto node = std::make_unique<AgentNode>(name, std::move(made->ns), made->underlayAddress,
                                          scratch_ + "/" + name);
  // A null server means the first coordinator.
  const CoordinatorServer& to = server ? *server : *coordinator_;
  // A node that fails to install is destroyed on return; it is not started here, which startAgents
  // does.
  if (auto e = node->install(to.deploymentFile(), to.address(), protocol)) return e;
  agents_.push_back(std::move(node));
  return agents_.back().get();
}

std::string VirtualLan::diagnostics() const {
  std::string out;
  // Only the last 60 lines of each log, so the report stays readable.
  if (coordinator_) out += "=== coordinator stderr\n" + tail(coordinator_->log(), 60) + "\n";
  for (const auto& s : servers_)
    out += "=== coordinator " + s->dir() + " stderr\n" + tail(s->log(), 60) + "\n";
  for (const auto& a : agents_) {
    out += "=== agent " + a->name() + " (" + a->ns().name() + ")\n" + tail(a->log(), 60) + "\n";
    if (auto s = a->state()) out += "--- its state\n" + summary(*s);
  }
  return out;
}

core::Error createNetwork(const Computer& agent, const std::string& network,
                          const std::string& password) {
  // The password goes on standard input ended by a newline, so it never appears in the argv shown
  // by describe.
  auto r = agent.ctl({"network", "create", network, "--password-stdin"}, password + "\n");
  if (!r.ok()) return core::Error::New(r.describe());
  return {};
}

core::Error joinNetwork(const Computer& agent, const std::string& network,
                        const std::string& password) {
  auto r = agent.ctl({"network", "join", network, "--password-stdin"}, password + "\n");
  if (!r.ok()) return core::Error::New(r.describe());
  return {};
}

// The pointer points into state and is valid only while that state lives.
const protocol::NetworkInfo* findNetwork(const desktop::State& state, const std::string& name) {
  for (const auto& n : state.Networks)
    if (n.Name == name) return &n;
  return nullptr;
}

const protocol::DeviceInfo* findMember(const protocol::NetworkInfo& network,
                                       const std::string& id) {
  for (const auto& d : network.Devices)
    if (d.ID == id) return &d;
  return nullptr;
}

core::Result<desktop::State> waitMembers(const Computer& viewer, const std::string& network,
                                         const std::vector<const Computer*>& peers) {
  // First each peer must come online, and its own view of itself is kept as the expected ID and
  // IP.
  std::vector<protocol::DeviceInfo> selves;
  for (const Computer* peer : peers) {
    auto s = peer->waitOnline();
    if (!s) return s.error();
    selves.push_back(s->Self);
  }
  // Met only when the viewer sees the network with every peer online at the address that peer
  // reported; with no peers, the network alone suffices.
  return viewer.waitState(
      [&](const desktop::State& s) {
        const auto* n = findNetwork(s, network);
        if (!n) return false;
        for (const auto& self : selves) {
          const auto* m = findMember(*n, self.ID);
          if (!m || !m->Online || m->IP != self.IP) return false;
        }
        return true;
      },
      "holding network \"" + network + "\" with every peer online");
}

core::Result<std::string> virtualAddress(const Computer& agent) {
  auto s = agent.waitOnline();
  if (!s) return s.error();
  return s->Self.IP;
}

void VirtualLanTest::SetUp() {
  if (auto reason = missingPrerequisite(); !reason.empty()) GTEST_SKIP() << reason;
  lan_ = std::make_unique<VirtualLan>();
  // lan_ is set before create, so TearDown can print the diagnostics of a LAN that was only partly
  // built.
  if (auto e = lan_->create(lanOptions())) {
    // Namespaces or bridges refused by the machine (a container without the rights) are a
    // reason to skip; anything else is a failure of the product or of this fixture.
    if (e.text().find("cannot create a network namespace") != std::string::npos)
      GTEST_SKIP() << e.text();
    FAIL() << e.text();
  }
}

void VirtualLanTest::TearDown() {
  if (HasFailure() && lan_) std::cerr << lan_->diagnostics();
  // Destroys the LAN in the order its destructor keeps.
  lan_.reset();
}

core::Result<std::vector<AgentNode*>> VirtualLanTest::startAgents(
    const std::vector<std::string>& names, const std::string& protocol) {
  std::vector<AgentNode*> nodes;
  // All agents are added and started before any wait, so their start-ups overlap; on an error,
  // agents already made stay in lan_ and are cleaned up with it.
  for (const auto& name : names) {
    auto node = lan_->addAgent(name, protocol);
    if (!node) return node.error();
    if (auto e = (*node)->start()) return e;
    nodes.push_back(*node);
  }
  for (AgentNode* node : nodes)
    if (auto s = node->waitOnline(); !s) return s.error();
  return nodes;
}

}  // namespace velmor::integration
