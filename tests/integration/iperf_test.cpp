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

using IperfTest = VirtualLanTest;

TEST_F(IperfTest, OneTcpStreamAcrossTheVirtualLan) {
  const std::string iperf3 = systemTool("iperf3");
  if (iperf3.empty()) GTEST_SKIP() << "iperf3 is not installed (scripts/setup-deps.sh)";
  auto nodes = startAgents({"alpha", "bravo"});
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
  const double bytes = received.value("bytes", 0.0);
  const double bitsPerSecond = received.value("bits_per_second", 0.0);
  EXPECT_GT(bytes, 0.0);

  auto s = a.state();
  const std::string transport = s ? s->Transport : "?";
  char figure[128];
  std::snprintf(figure, sizeof figure, "%.1f Mbit/s", bitsPerSecond / 1e6);
  std::cout << "iperf3, one TCP stream for " << kSeconds << " s across the virtual LAN (server "
            << "carrier " << transport << ", direct peers " << (s ? s->DirectPeers : 0)
            << "): " << figure << "\n";
  RecordProperty("throughput", figure);
  listener.stop(SIGTERM);
}

}  // namespace
}  // namespace velmor::integration
