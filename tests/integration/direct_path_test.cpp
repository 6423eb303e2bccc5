// Direct paths between computers that can reach each other: they come up by themselves, carry
// the traffic instead of the server, fall back to the relay when the path is cut and come back
// when it heals; LAN announcements find each other without the server's help; the route label
// and the latency say which way traffic goes; and a newer signed directory travels between peers.
#include <csignal>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "serverlist/directory.h"
#include "serverlist/envelope.h"
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "lab-password-1";

void shareNetwork(AgentNode& owner, AgentNode& joiner) {
  ASSERT_TRUE(succeeded(createNetwork(owner, "lab", kPassword)));
  ASSERT_TRUE(succeeded(joinNetwork(joiner, "lab", kPassword)));
  ASSERT_TRUE(succeeded(waitMembers(owner, "lab", {&joiner})));
  ASSERT_TRUE(succeeded(waitMembers(joiner, "lab", {&owner})));
}

// The peer's member entry as viewer shows it, or nullptr.
const protocol::DeviceInfo* memberOf(const desktop::State& s, const AgentNode& peer,
                                     const std::string& peerID) {
  (void)peer;
  const auto* net = findNetwork(s, "lab");
  return net ? findMember(*net, peerID) : nullptr;
}

core::Result<std::string> idOf(const AgentNode& node) {
  auto s = node.state();
  if (!s) return s.error();
  return s->Self.ID;
}

// Waits until viewer shows peer with one of the labels (and a latency when asked).
core::Result<desktop::State> waitLabel(const AgentNode& viewer, const AgentNode& peer,
                                       std::vector<std::string> labels, bool latency,
                                       std::chrono::seconds guard = 60s) {
  auto id = idOf(peer);
  if (!id) return id.error();
  std::string what = "label of " + peer.name() + " in {";
  for (const auto& l : labels) what += " \"" + l + "\"";
  what += " }";
  return viewer.waitState(
      [&](const desktop::State& s) {
        const auto* m = memberOf(s, peer, *id);
        if (!m) return false;
        const bool labelled =
            std::find(labels.begin(), labels.end(), m->Connection) != labels.end();
        return labelled && (!latency || m->LatencyMS.has_value());
      },
      what, guard);
}

// An nftables table with one chain on a hook and one rule.
std::string table(const std::string& name, const std::string& hook, const std::string& rule) {
  return "table inet " + name + " {\n chain c {\n  type filter hook " + hook + " priority 0;\n  " +
         rule + "\n }\n}\n";
}

// nftables commands in a node's namespace.
core::Error nft(const AgentNode& node, const std::string& rules) {
  auto r = node.run({"nft", "-f", "-"}, rules);
  if (!r.ok()) return core::Error::New("nft: " + r.describe());
  return {};
}

// The server's TCP packets leaving a node, as counted by a rule of its own.
core::Result<long> countedToServer(const AgentNode& node) {
  auto r = node.run({"nft", "list", "table", "inet", "velmor_count"});
  if (!r.ok()) return core::Error::New(r.describe());
  const auto at = r.out.find("packets ");
  if (at == std::string::npos) return core::Error::New("no counter: " + r.out);
  return std::stol(r.out.substr(at + 8));
}

bool haveNft() { return !systemTool("nft").empty(); }

using VirtualLanDirect = VirtualLanTest;

TEST_F(VirtualLanDirect, ReachableComputersTalkDirectlyAndTheServerCarriesNoneOfIt) {
  auto nodes = startAgents({"alpha", "bravo"}, "udp");
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  ASSERT_NO_FATAL_FAILURE(shareNetwork(a, b));
  for (auto [viewer, peer] : {std::pair{&a, &b}, std::pair{&b, &a}})
    ASSERT_TRUE(succeeded(waitLabel(*viewer, *peer, {"Local", "P2P"}, true)));

  if (!haveNft()) GTEST_SKIP() << "nft is not installed: the server's share is not counted";
  const std::string server = lan_->coordinator().address();
  const std::string host = server.substr(0, server.rfind(':'));
  ASSERT_TRUE(succeeded(nft(a, table("velmor_count", "output", "ip daddr " + host + " counter"))));
  auto before = countedToServer(a);
  ASSERT_TRUE(succeeded(before));
  auto address = virtualAddress(b);
  ASSERT_TRUE(succeeded(address));
  auto r = a.run({"ping", "-c", "200", "-i", "0.005", "-q", *address});
  EXPECT_TRUE(r.ok()) << r.describe();
  auto after = countedToServer(a);
  ASSERT_TRUE(succeeded(after));
  // Relayed, 200 echo requests would be at least a hundred packets to the server; what goes
  // there now are keepalives and announcements.
  EXPECT_LT(*after - *before, 40) << "packets to the server during 200 pings";
}

TEST_F(VirtualLanDirect, ACutPathFallsBackToTheRelayAndComesBackByItself) {
  if (!haveNft()) GTEST_SKIP() << "nft is not installed: the direct path cannot be cut";
  auto nodes = startAgents({"alpha", "bravo"}, "udp");
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  ASSERT_NO_FATAL_FAILURE(shareNetwork(a, b));
  ASSERT_TRUE(succeeded(waitLabel(a, b, {"Local", "P2P"}, false)));

  // Datagrams between the two computers are dropped both ways; the server still reaches both.
  const std::string cut = table(
      "velmor_cut", "input",
      "ip saddr {" + a.underlayAddress() + ", " + b.underlayAddress() + "} meta l4proto udp drop");
  ASSERT_TRUE(succeeded(nft(a, cut)));
  ASSERT_TRUE(succeeded(nft(b, cut)));
  auto address = virtualAddress(b);
  ASSERT_TRUE(succeeded(address));
  ASSERT_TRUE(succeeded(waitLabel(a, b, {"Internet"}, false, 40s)));
  auto r = a.ping(*address);
  EXPECT_TRUE(r.ok()) << "through the relay\n" << r.describe();

  ASSERT_TRUE(succeeded(nft(a, "delete table inet velmor_cut")));
  ASSERT_TRUE(succeeded(nft(b, "delete table inet velmor_cut")));
  ASSERT_TRUE(succeeded(waitLabel(a, b, {"Local", "P2P"}, true, 40s)));
  r = a.ping(*address);
  EXPECT_TRUE(r.ok()) << r.describe();
}

TEST_F(VirtualLanDirect, LanAnnouncementsFindThePeerWithoutTheServersHelp) {
  if (!haveNft()) GTEST_SKIP() << "nft is not installed: discovery cannot be blocked";
  auto nodes = startAgents({"alpha", "bravo"});
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  // No discovery datagram reaches the server any more: what it reports is at best the address of
  // a socket that was closed with the last session.
  const std::string server = lan_->coordinator().address();
  const std::string rule = table("velmor_nodisc", "output",
                                 "ip daddr " + server.substr(0, server.rfind(':')) + " udp dport " +
                                     server.substr(server.rfind(':') + 1) + " drop");
  ASSERT_TRUE(succeeded(nft(a, rule)));
  ASSERT_TRUE(succeeded(nft(b, rule)));
  ASSERT_TRUE(succeeded(a.restart()));
  ASSERT_TRUE(succeeded(b.restart()));
  ASSERT_TRUE(succeeded(a.waitOnline()));
  ASSERT_TRUE(succeeded(b.waitOnline()));
  ASSERT_NO_FATAL_FAILURE(shareNetwork(a, b));
  // Announcements go every 15 s; the first may have gone before the network was shared.
  EXPECT_TRUE(succeeded(waitLabel(a, b, {"Local"}, true, 60s)));
  EXPECT_TRUE(succeeded(waitLabel(b, a, {"Local"}, true, 60s)));
}

class VirtualLanGreDirect : public VirtualLanTest {
 protected:
  LanOptions lanOptions() const override { return {.gre = true}; }
};

TEST_F(VirtualLanGreDirect, OnGreTheLocalPathIsLabelledSo) {
  auto nodes = startAgents({"alpha", "bravo"}, "gre");
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  ASSERT_NO_FATAL_FAILURE(shareNetwork(a, b));
  EXPECT_TRUE(succeeded(waitLabel(a, b, {"Local \u00b7 GRE"}, true, 60s)));
  auto address = virtualAddress(b);
  ASSERT_TRUE(succeeded(address));
  EXPECT_TRUE(a.ping(*address).ok());
}

// The version of the signed directory a node keeps in its cache, 0 when none.
std::uint64_t cachedVersion(const AgentNode& node) {
  std::ifstream in(node.deviceDir() + "/server-directory.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  core::json::Value v;
  if (core::json::Parse(text, v) || !v.contains("Envelope")) return 0;
  serverlist::Envelope e;
  if (core::json::Decode(v["Envelope"].dump(), e)) return 0;
  serverlist::Directory d;
  if (core::json::Decode(core::as_text(e.Payload), d)) return 0;
  return d.Version;
}

TEST_F(VirtualLanDirect, ANewerDirectoryOnePeerHoldsReachesTheOther) {
  auto nodes = startAgents({"alpha", "bravo"});
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  ASSERT_NO_FATAL_FAILURE(shareNetwork(a, b));
  auto& server = lan_->coordinator();
  const std::string signedFile = server.dir() + "/directory.json";
  const std::string first = readText(signedFile);

  // alpha alone learns a newer directory from the server; then the server goes back to the
  // first one, so bravo can learn the newer one only from alpha.
  ASSERT_TRUE(succeeded(b.stop()));
  auto sign =
      lan_->underlay().hub().run({std::string(VELMOR_BINARY_DIR) + "/cmd/coordinator/coordinator",
                                  "directory", "sign", server.dir()});
  ASSERT_TRUE(sign.ok()) << sign.describe();
  ASSERT_TRUE(succeeded(server.restart()));
  ASSERT_TRUE(succeeded(a.waitState([&](const desktop::State&) { return cachedVersion(a) == 2; },
                                    "alpha holds directory 2")));
  std::ofstream(signedFile) << first;
  ASSERT_TRUE(succeeded(server.restart()));
  ASSERT_TRUE(succeeded(a.waitOnline()));
  ASSERT_TRUE(succeeded(b.start()));
  ASSERT_TRUE(succeeded(b.waitOnline()));
  EXPECT_TRUE(succeeded(b.waitState([&](const desktop::State&) { return cachedVersion(b) == 2; },
                                    "bravo holds directory 2 from alpha", 60s)));
}

}  // namespace
}  // namespace velmor::integration

namespace velmor::integration {
namespace {

// A real HTTP CONNECT proxy in the hub namespace, between the agents and the server.
class VirtualLanProxy : public VirtualLanTest {
 protected:
  void SetUp() override {
    VirtualLanTest::SetUp();
    if (IsSkipped()) return;
    if (systemTool("squid").empty()) GTEST_SKIP() << "squid is not installed";
    const std::string dir = lan_->scratch();
    const std::string conf = dir + "/squid.conf";
    std::ofstream(conf) << "http_port " << proxyAddress() << "\npid_filename none\n"
                        << "cache_log /dev/null\naccess_log none\ncache deny all\n"
                        << "cache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
                        << "acl CONNECT method CONNECT\nhttp_access allow CONNECT\n";
    ASSERT_TRUE(succeeded(squid_.start(lan_->underlay().hub().command({"squid", "-N", "-f", conf}),
                                       dir + "/squid.out", dir + "/squid.err")));
  }
  void TearDown() override {
    squid_.stop(SIGTERM);
    VirtualLanTest::TearDown();
  }
  std::string proxyAddress() const { return lan_->underlay().hubAddress() + ":3128"; }

  // Two agents whose server connection goes through the proxy.
  std::pair<AgentNode*, AgentNode*> throughProxy(bool bypassLocal) {
    auto nodes = startAgents({"alpha", "bravo"}, "tcp");
    if (!nodes) return {};
    for (AgentNode* n : *nodes) {
      auto set = n->ctl({"settings", "set", "--protocol", "auto", "--proxy", "http", "--proxy-host",
                         lan_->underlay().hubAddress(), "--proxy-port", "3128",
                         "--proxy-bypass-local", bypassLocal ? "on" : "off"});
      EXPECT_TRUE(set.ok()) << set.describe();
    }
    // The new settings restart the engine: a second login, this time through the proxy.
    for (AgentNode* n : *nodes)
      EXPECT_TRUE(succeeded(
          n->waitState([](const desktop::State& s) { return s.Connected && s.Connections >= 2; },
                       "logged in again through the proxy")));
    return {(*nodes)[0], (*nodes)[1]};
  }

  Child squid_;
};

TEST_F(VirtualLanProxy, WithoutTheLocalBypassEverythingIsRelayed) {
  auto [a, b] = throughProxy(false);
  ASSERT_TRUE(a && b);
  ASSERT_NO_FATAL_FAILURE(shareNetwork(*a, *b));
  auto address = virtualAddress(*b);
  ASSERT_TRUE(succeeded(address));
  EXPECT_TRUE(a->ping(*address).ok());
  ASSERT_TRUE(succeeded(waitLabel(*a, *b, {"Internet"}, true)));
  // Long enough for announcements and probes to have made a path, were there a socket.
  std::this_thread::sleep_for(std::chrono::seconds(18));
  auto s = a->state();
  ASSERT_TRUE(succeeded(s));
  EXPECT_EQ(s->DirectPeers, 0) << summary(*s);
}

TEST_F(VirtualLanProxy, WithTheLocalBypassLanPathsStayDirect) {
  auto [a, b] = throughProxy(true);
  ASSERT_TRUE(a && b);
  ASSERT_NO_FATAL_FAILURE(shareNetwork(*a, *b));
  EXPECT_TRUE(succeeded(waitLabel(*a, *b, {"Local"}, true, 60s)));
  EXPECT_TRUE(succeeded(waitLabel(*b, *a, {"Local"}, true, 60s)));
}

}  // namespace
}  // namespace velmor::integration
