// A Windows computer on the virtual LAN: the Windows agent runs under Wine as a service that the
// service manager starts and stops, logs in to the Linux coordinator over each carrier and gets
// its address, and shares a network with a Linux agent: an ICMP echo written into its adapter is
// answered by the Linux computer, and the Linux computer's ping is answered through it.
#include <atomic>
#include <thread>

#include "core/net.h"
#include "packets.h"
#include "virtual_lan.h"
#include "windows_node.h"

namespace velmor::integration {
namespace {

using tunnel::IPv4Address;
using namespace tunnel::test;

constexpr const char* kPassword = "windows-lab-1";

core::Result<IPv4Address> parse(const std::string& text) {
  auto a = core::ParseIPv4Bytes(text);
  if (!a) return core::Error::New("not an IPv4 address: " + text);
  return *a;
}

// An ICMP echo request with an identifier, a sequence number and a payload of its own.
core::Bytes echoRequest(const IPv4Address& from, const IPv4Address& to, std::uint16_t id,
                        std::uint16_t seq) {
  const std::string payload = "velmor windows echo";
  core::Bytes p(kIPv4HeaderBytes + 8 + payload.size(), 0);
  std::uint8_t* icmp = &p[kIPv4HeaderBytes];
  icmp[0] = 8;  // echo request
  core::put_be16(icmp + 4, id);
  core::put_be16(icmp + 6, seq);
  std::copy(payload.begin(), payload.end(), icmp + 8);
  core::put_be16(icmp + 2, internetChecksum(icmp, p.size() - kIPv4HeaderBytes));
  fillIPv4Header(p, kProtoICMP, from, to);
  return p;
}

bool isEchoReplyTo(core::ByteView p, const IPv4Address& from, std::uint16_t id, std::uint16_t seq) {
  return p.size() >= kIPv4HeaderBytes + 8 && p[9] == kProtoICMP && sourceOf(p) == from &&
         p[kIPv4HeaderBytes] == 0 && core::get_be16(&p[kIPv4HeaderBytes + 4]) == id &&
         core::get_be16(&p[kIPv4HeaderBytes + 6]) == seq;
}

class VirtualLanWindows : public VirtualLanTest {
 protected:
  void SetUp() override {
    if (auto why = missingWindowsPrerequisite(); !why.empty()) GTEST_SKIP() << why;
    VirtualLanTest::SetUp();
  }
  void TearDown() override {
    if (HasFailure() && windows_) std::cerr << "=== Windows agent\n" << windows_->log() << "\n";
    windows_.reset();
    VirtualLanTest::TearDown();
  }

  // The Windows computer, installed for the coordinator and its service started.
  core::Result<WindowsNode*> startWindows(const std::string& protocol) {
    auto node = lan_->addNode("win");
    if (!node) return node.error();
    windows_ = std::make_unique<WindowsNode>("win", std::move(node->ns), lan_->scratch() + "/win",
                                             windowsPrograms());
    const auto& server = lan_->coordinator();
    if (auto e = windows_->install(server.deploymentFile(), server.address(), protocol)) return e;
    if (auto e = windows_->startService()) return e;
    return windows_.get();
  }

  std::unique_ptr<WindowsNode> windows_;
};

struct CarrierCase {
  std::string protocol;   // velmorctl's --protocol
  std::string transport;  // State.Transport once logged in
};

void PrintTo(const CarrierCase& c, std::ostream* os) { *os << c.protocol; }

class VirtualLanWindowsCarrier : public VirtualLanWindows,
                                 public ::testing::WithParamInterface<CarrierCase> {};

TEST_P(VirtualLanWindowsCarrier, ServiceLogsInAndStops) {
  auto win = startWindows(GetParam().protocol);
  ASSERT_TRUE(succeeded(win));
  auto online = (*win)->waitOnline();
  ASSERT_TRUE(succeeded(online));
  EXPECT_EQ(online->Transport, GetParam().transport);
  EXPECT_TRUE(parse(online->Self.IP).ok()) << online->Self.IP;
  EXPECT_EQ(online->Self.Name, "win");

  // As a person reads it on that computer.
  auto status = (*win)->ctl({"status"});
  ASSERT_TRUE(status.ok()) << status.describe();
  EXPECT_NE(status.out.find(online->Self.IP), std::string::npos) << status.out;

  // The coordinator saw the login of this device.
  EXPECT_NE(lan_->coordinator().log().find(online->Self.ID.substr(0, 16)), std::string::npos)
      << lan_->coordinator().log();

  ASSERT_TRUE(succeeded((*win)->stopService()));
  EXPECT_FALSE((*win)->state().ok()) << "the control interface still answers after sc stop";
  ASSERT_TRUE(succeeded((*win)->deleteService()));
}

// "tcp" is TLS over TCP; "udp" is QUIC over UDP.
INSTANTIATE_TEST_SUITE_P(Carriers, VirtualLanWindowsCarrier,
                         ::testing::Values(CarrierCase{"tcp", "TCP"}, CarrierCase{"udp", "UDP"}),
                         [](const auto& info) { return info.param.protocol; });

using VirtualLanWindowsRelay = VirtualLanWindows;

// Over TLS every peer packet goes through the coordinator's relay.
TEST_F(VirtualLanWindowsRelay, PacketsBothWaysWithALinuxAgent) {
  auto linux = startAgents({"penguin"}, "tcp");
  ASSERT_TRUE(succeeded(linux));
  AgentNode& penguin = *(*linux)[0];
  auto win = startWindows("tcp");
  ASSERT_TRUE(succeeded(win));
  WindowsNode& w = **win;

  ASSERT_TRUE(succeeded(createNetwork(penguin, "mixed", kPassword)));
  ASSERT_TRUE(succeeded(joinNetwork(w, "mixed", kPassword)));
  ASSERT_TRUE(succeeded(waitMembers(penguin, "mixed", {&w})));
  ASSERT_TRUE(succeeded(waitMembers(w, "mixed", {&penguin})));
  auto winIP = virtualAddress(w);
  auto penguinIP = virtualAddress(penguin);
  ASSERT_TRUE(succeeded(winIP));
  ASSERT_TRUE(succeeded(penguinIP));
  auto winAddress = parse(*winIP);
  auto penguinAddress = parse(*penguinIP);
  ASSERT_TRUE(succeeded(winAddress));
  ASSERT_TRUE(succeeded(penguinAddress));

  // From the Windows computer: an echo request into its adapter, the Linux kernel's answer out of
  // it. The first requests may meet a peer whose session is still being agreed; a few go.
  bool answered = false;
  for (std::uint16_t seq = 1; seq <= 20 && !answered; ++seq) {
    ASSERT_TRUE(succeeded(w.sendPacket(echoRequest(*winAddress, *penguinAddress, 0x5157, seq))));
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!answered && std::chrono::steady_clock::now() < until) {
      auto p = w.receivePacket(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (p && isEchoReplyTo(*p, *penguinAddress, 0x5157, seq)) answered = true;
    }
  }
  EXPECT_TRUE(answered) << "no echo reply from " << *penguinIP << " reached the Windows adapter";

  // From the Linux computer: ping, with this test answering for the Windows computer.
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  std::thread responder([&] {
    while (!done) {
      auto p = w.receivePacket(200ms);
      if (!p || !isICMPEchoRequest(*p) || destinationOf(*p) != *winAddress) continue;
      ++requests;
      w.sendPacket(echoReplyTo(*p));
    }
  });
  auto ping = penguin.ping(*winIP, 5);
  done = true;
  responder.join();
  EXPECT_TRUE(ping.ok()) << ping.describe();
  EXPECT_GT(requests.load(), 0) << "no echo request reached the Windows adapter";

  auto seen = penguin.state();
  ASSERT_TRUE(succeeded(seen));
  const auto* n = findNetwork(*seen, "mixed");
  ASSERT_NE(n, nullptr);
  const auto* m = findMember(*n, w.state()->Self.ID);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Online);
}

}  // namespace
}  // namespace velmor::integration
