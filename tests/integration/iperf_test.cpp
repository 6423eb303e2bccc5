// A TCP stream across the virtual LAN with iperf3. The throughput is printed as a figure for the
// reader; it is not checked (the speed goals have benchmarks of their own). With a small MSS the
// kernel hands the adapter large segments cut into more packets than a batch holds; no piece of
// one may be lost on the way, so the sender's retransmissions stay a small share of its segments.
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

// A peer that advertises 536, the least every IPv4 host must take, or a router that clamps to it.
constexpr int kSmallMss = 536;
// The least a socket may ask for: a 64 KiB segment is several batches of pieces.
constexpr int kLeastMss = 88;
// Far above what a busy machine's queues and the relay's deliberate drops cost a stream (about
// 1 %), far below what losing the pieces a batch has no room for costs (at MSS 88, seven of ten
// segments were sent again).
constexpr double kMaxRetransmittedShare = 0.1;

struct IperfCase {
  std::string name;
  std::string protocol;  // velmorctl's --protocol
  bool relayedOnly;      // no UDP socket for peers: every packet goes through the server
  int mss;               // iperf3 -M; 0 leaves the path's own
};

void PrintTo(const IperfCase& c, std::ostream* os) { *os << c.name; }

class VirtualLanIperf : public VirtualLanTest, public ::testing::WithParamInterface<IperfCase> {};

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

  std::vector<std::string> client = {iperf3, "-c", *server, "-t", kSeconds, "-J"};
  if (GetParam().mss > 0) client.insert(client.end(), {"-M", std::to_string(GetParam().mss)});
  auto r = a.run(client, {}, 120s);
  ASSERT_TRUE(r.ok()) << r.describe() << "\nserver:\n" << readText(serverLog);
  auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.out;
  const auto& received = report["end"]["sum_received"];
  const auto& sent = report["end"]["sum_sent"];
  ASSERT_TRUE(received.is_object() && sent.is_object()) << r.out;
  EXPECT_GT(received.value("bytes", 0.0), 0.0);
  const int mss = report["start"].value(GetParam().mss > 0 ? "tcp_mss" : "tcp_mss_default", 0);
  if (GetParam().mss > 0) EXPECT_EQ(mss, GetParam().mss) << "iperf3 did not set the MSS";
  // Segments carry at most the MSS: at least this many went out.
  const double segments = mss > 0 ? sent.value("bytes", 0.0) / mss : 0.0;
  const double retransmits = sent.value("retransmits", 0.0);
  if (GetParam().mss > 0) {
    EXPECT_LT(retransmits, kMaxRetransmittedShare * segments)
        << retransmits << " retransmissions of about " << segments << " segments";
  }

  auto s = a.state();
  ASSERT_TRUE(succeeded(s));
  if (GetParam().relayedOnly) EXPECT_EQ(s->DirectPeers, 0) << "a direct path without a socket";
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.1f Mbit/s", received.value("bits_per_second", 0.0) / 1e6);
  std::cout << "iperf3, one TCP stream for " << kSeconds << " s across the virtual LAN; protocol "
            << GetParam().protocol << ", MSS " << mss << ", server carrier " << s->Transport
            << ", peers heard directly " << s->DirectPeers << ": " << figure << ", " << retransmits
            << " retransmissions of about " << static_cast<long>(segments) << " segments\n";
  RecordProperty("retransmits", std::to_string(static_cast<long>(retransmits)));
  RecordProperty("throughput", figure);
  listener.stop(SIGTERM);
}

// "tcp" relays every peer packet through the server over TLS; auto may find a direct path on
// the shared LAN.
INSTANTIATE_TEST_SUITE_P(Protocols, VirtualLanIperf,
                         ::testing::Values(IperfCase{"tcp", "tcp", true, 0},
                                           IperfCase{"auto", "auto", false, 0},
                                           IperfCase{"auto_mss536", "auto", false, kSmallMss},
                                           IperfCase{"tcp_mss536", "tcp", true, kSmallMss},
                                           IperfCase{"auto_mss88", "auto", false, kLeastMss}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::integration
