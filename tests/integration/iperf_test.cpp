// A TCP stream across the virtual LAN with iperf3. The throughput is printed as a figure for the
// reader; it is not checked (the speed goals have benchmarks of their own).
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "virtual_lan.h"
#include "wait.h"

namespace velmor::integration {
namespace {

constexpr const char* kPassword = "iperf-pw-123";
constexpr const char* kSeconds = "3";

struct iperfCase {
  std::string protocol;  // velmorctl's --protocol
  bool relayedOnly;      // no UDP socket for peers: every packet goes through the server
};

void PrintTo(const iperfCase& c, std::ostream* os) { *os << c.protocol; }

class VirtualLanIperf : public VirtualLanTest, public ::testing::WithParamInterface<iperfCase> {};

TEST_P(VirtualLanIperf, OneTcpStreamAcrossTheVirtualLan) {
  const std::string iperf3 = systemTool("iperf3");
  if (iperf3.empty()) GTEST_SKIP() << "iperf3 is not installed (scripts/setup-deps.sh)";
  auto nodes = startAgents({"alpha", "bravo"}, GetParam().protocol);
  ASSERT_TRUE(succeeded(nodes));
  AgentNode& a = *(*nodes)[0];
  AgentNode& b = *(*nodes)[1];
  ASSERT_TRUE(succeeded(createNetwork(a, "speed", kPassword)));
  ASSERT_TRUE(succeeded(joinNetwork(b, "speed", kPassword)));
  ASSERT_TRUE(succeeded(waitMembers(a, "speed", {&b})));
  ASSERT_TRUE(succeeded(waitMembers(b, "speed", {&a})));
  auto server = virtualAddress(b);
  ASSERT_TRUE(succeeded(server));

  const std::string serverLog = lan_->scratch() + "/iperf3-server.log";
  Child listener;
  // --forceflush: its output goes to a file, and the line that says it listens must not wait in
  // a buffer.
  ASSERT_TRUE(succeeded(listener.start(
      b.ns().command({iperf3, "-s", "-1", "--forceflush", "-B", *server}), serverLog, serverLog)));
  ASSERT_TRUE(waitUntil(30s, [&] {
    return readText(serverLog).find("Server listening") != std::string::npos;
  })) << readText(serverLog);

  auto r = a.run({iperf3, "-c", *server, "-t", kSeconds, "-J"}, {}, 120s);
  ASSERT_TRUE(r.ok()) << r.describe() << "\nserver:\n" << readText(serverLog);
  auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.out;
  const auto& received = report["end"]["sum_received"];
  ASSERT_TRUE(received.is_object()) << r.out;
  EXPECT_GT(received.value("bytes", 0.0), 0.0);

  auto s = a.state();
  ASSERT_TRUE(succeeded(s));
  if (GetParam().relayedOnly) EXPECT_EQ(s->DirectPeers, 0) << "a direct path without a socket";
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.1f Mbit/s", received.value("bits_per_second", 0.0) / 1e6);
  std::cout << "iperf3, one TCP stream for " << kSeconds << " s across the virtual LAN; protocol "
            << GetParam().protocol << ", server carrier " << s->Transport << ", peers heard "
            << "directly " << s->DirectPeers << ": " << figure << "\n";
  RecordProperty("throughput", figure);
  listener.stop(SIGTERM);
}

// "tcp" relays every peer packet through the server over TLS; auto may find a direct path on
// the shared LAN.
INSTANTIATE_TEST_SUITE_P(Protocols, VirtualLanIperf,
                         ::testing::Values(iperfCase{"tcp", true}, iperfCase{"auto", false}),
                         [](const auto& info) { return info.param.protocol; });

}  // namespace
}  // namespace velmor::integration
