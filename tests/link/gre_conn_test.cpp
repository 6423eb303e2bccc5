// The GRE socket on loopback. Not built for Windows: Wine opens no raw socket for IP protocol 47
// (its socket call knows only the protocols of its own table and refuses the rest with
// WSAEPROTONOSUPPORT), so under Wine these could only skip.
#include "link/gre_conn.h"

#include <gtest/gtest.h>

#include "core/socket_api.h"
#include "support/raw_socket.h"

namespace velmor::link {
namespace {

using namespace std::chrono_literals;

// Every test is skipped where raw IPv4 sockets cannot be opened.
class GreConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::CanOpenRawSockets())
      GTEST_SKIP() << "opening raw IPv4 sockets needs root (CAP_NET_RAW)";
  }

  // data picks the socket's mode (data rather than link). EXPECT is used because the helper
  // returns a value; on failure it returns null, which the callers' ASSERT_TRUE then catches.
  std::unique_ptr<GreConn> open(const char* address, bool data) {
    auto g = listenGRE(address, data);
    EXPECT_TRUE(g) << g.error().text();
    return g ? std::move(*g) : nullptr;
  }

  static UdpAddr loopback(std::uint16_t port) {
    in_addr lo;
    ::inet_pton(AF_INET, "127.0.0.1", &lo);
    return UdpAddr::V4(lo, port);
  }

  // Reads one datagram or fails after a short wait.
  static core::Result<std::size_t> readSoon(GreConn& g, std::span<std::uint8_t> buf,
                                            UdpAddr& from) {
    // 300 ms turns a datagram that never comes into ErrDeadlineExceeded instead of a hang; the
    // result of setting the deadline is not checked.
    g.SetReadDeadline(core::Clock::now() + 300ms);
    return g.ReadFrom(buf, from);
  }
};

TEST_F(GreConnTest, PortZeroDrawsFromTheDynamicRange) {
  // Twenty rounds, so a single low port drawn by chance would show; LocalAddr must report the port
  // actually drawn.
  for (int i = 0; i < 20; ++i) {
    auto g = open("127.0.0.1:0", false);
    ASSERT_TRUE(g);
    EXPECT_GE(g->port(), 49152);
    EXPECT_EQ(g->LocalAddr().String(), "127.0.0.1:" + std::to_string(g->port()));
  }
}

TEST_F(GreConnTest, EmptyHostAndUnspecifiedV6MeanEveryIPv4Address) {
  // Distinct ports so the two sockets never contend; both must report 0.0.0.0.
  for (const char* address : {":41000", "[::]:41001"}) {
    auto g = open(address, true);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->LocalAddr().String().rfind("0.0.0.0:", 0), 0u) << address;
  }
}

TEST_F(GreConnTest, CarriesDatagramsBetweenSockets) {
  auto a = open("127.0.0.1:0", false);
  auto b = open("127.0.0.1:0", false);
  ASSERT_TRUE(a && b);
  auto sent = a->WriteTo(core::as_bytes("hello"), loopback(b->port()));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 5u);
  std::uint8_t buf[2048];
  UdpAddr from;
  auto n = readSoon(*b, buf, from);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  // The sender is identified by its GRE port, not by any UDP port.
  EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(a->port()));
}

// A raw socket for IP protocol 47 receives every GRE packet on the host, so each socket must
// filter by mode and destination port itself.
TEST_F(GreConnTest, IgnoresTheOtherModeAndOtherPorts) {
  auto link = open("127.0.0.1:0", false);
  auto data = open("127.0.0.1:0", true);
  ASSERT_TRUE(link && data);
  std::uint8_t buf[2048];
  UdpAddr from;
  // "VMRD" at a "VMRG" socket and the other way round.
  ASSERT_TRUE(data->WriteTo(core::as_bytes("x"), loopback(link->port())));
  EXPECT_TRUE(readSoon(*link, buf, from).error().is(core::ErrDeadlineExceeded()));
  ASSERT_TRUE(link->WriteTo(core::as_bytes("y"), loopback(data->port())));
  EXPECT_TRUE(readSoon(*data, buf, from).error().is(core::ErrDeadlineExceeded()));
  // Another port of the same computer.
  ASSERT_TRUE(link->WriteTo(
      core::as_bytes("z"),
      loopback(static_cast<std::uint16_t>(link->port() == 65535 ? 49152 : link->port() + 1))));
  EXPECT_TRUE(readSoon(*link, buf, from).error().is(core::ErrDeadlineExceeded()));
}

TEST_F(GreConnTest, EmptyPayloadIsSentButIgnoredAndOneByteArrives) {
  auto a = open("127.0.0.1:0", false);
  auto b = open("127.0.0.1:0", false);
  ASSERT_TRUE(a && b);
  // An empty send succeeds and reports 0 bytes, but the receiver ignores a header-only datagram,
  // so the first read returns the one-byte datagram that follows.
  auto sent = a->WriteTo({}, loopback(b->port()));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 0u);
  ASSERT_TRUE(a->WriteTo(core::as_bytes("!"), loopback(b->port())));
  std::uint8_t buf[2048];
  UdpAddr from;
  auto n = readSoon(*b, buf, from);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], '!');
}

TEST_F(GreConnTest, DropsPayloadsLongerThanTheCallersBuffer) {
  auto a = open("127.0.0.1:0", false);
  auto b = open("127.0.0.1:0", false);
  ASSERT_TRUE(a && b);
  // The 100-byte datagram is larger than the 50-byte buffer and is dropped whole, not truncated;
  // the read returns the 10-byte one behind it.
  ASSERT_TRUE(a->WriteTo(core::Bytes(100, 1), loopback(b->port())));
  ASSERT_TRUE(a->WriteTo(core::Bytes(10, 2), loopback(b->port())));
  std::uint8_t small[50];
  UdpAddr from;
  auto n = readSoon(*b, small, from);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 10u);
}

TEST_F(GreConnTest, RefusesUnsuitableSends) {
  auto link = open("127.0.0.1:0", false);
  auto data = open("127.0.0.1:0", true);
  ASSERT_TRUE(link && data);
  auto v6 = UdpAddr::Parse("::1", 50000);
  ASSERT_TRUE(v6);
  struct Case {
    const char* name;
    GreConn* conn;
    std::size_t size;
    UdpAddr to;
    bool ok;
  };
  // Payload limits are 1400 bytes on a link socket and 1500 on a data socket; port 0 and a true
  // IPv6 destination are refused.
  std::vector<Case> cases = {
      {"1400 bytes on a link socket", link.get(), 1400, loopback(data->port()), true},
      {"1401 bytes on a link socket", link.get(), 1401, loopback(data->port()), false},
      {"1500 bytes on a data socket", data.get(), 1500, loopback(link->port()), true},
      {"1501 bytes on a data socket", data.get(), 1501, loopback(link->port()), false},
      {"port 0", link.get(), 10, loopback(0), false},
      {"IPv6 destination", link.get(), 10, *v6, false},
  };
  // An IPv4-mapped IPv6 address is accepted as its IPv4 address; it is added after the list
  // because its parse is checked first.
  auto mapped = UdpAddr::Parse("::ffff:127.0.0.1", data->port());
  ASSERT_TRUE(mapped);
  cases.push_back({"IPv4-mapped destination", link.get(), 10, *mapped, true});
  for (auto& c : cases) {
    auto n = c.conn->WriteTo(core::Bytes(c.size, 7), c.to);
    EXPECT_EQ(bool(n), c.ok) << c.name;
    if (n) {
      EXPECT_EQ(*n, c.size) << c.name;
    } else {
      // Every refusal carries this one text, whatever the reason.
      EXPECT_EQ(n.error().text(), "invalid GRE datagram") << c.name;
    }
  }
}

// ReadFrom has no deadline here, so only Close can end it; a second Close then reports ErrClosed.
TEST_F(GreConnTest, CloseWakesABlockedReader) {
  auto g = open("127.0.0.1:0", false);
  ASSERT_TRUE(g);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    g->Close();
  });
  std::uint8_t buf[64];
  UdpAddr from;
  auto n = g->ReadFrom(buf, from);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(core::ErrClosed()));
  EXPECT_TRUE(g->Close().is(core::ErrClosed()));
}

}  // namespace
}  // namespace velmor::link
