// The UDP socket behind PacketConn, on loopback: datagrams and their sources, what is dropped,
// errors left by earlier sends, batches, IPv4 on an IPv6 socket, and Close.
#include "link/udp_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmor::link {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<PacketConn> listen(const char* address) {
  auto c = ListenUDP(address);
  EXPECT_TRUE(c) << address << ": " << c.error().text();
  return c ? std::move(*c) : nullptr;
}

UdpAddr loopback(std::uint16_t port) { return *UdpAddr::Parse("127.0.0.1", port); }

// The next datagram as text, or the error after a wait.
core::Result<std::string> readSoon(PacketConn& c, UdpAddr& from, std::size_t room = 2048,
                                   std::chrono::milliseconds wait = 2s) {
  c.SetReadDeadline(core::Clock::now() + wait);
  std::vector<std::uint8_t> buf(room);
  auto n = c.ReadFrom(buf, from);
  if (!n) return n.error();
  return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

TEST(UdpConn, CarriesDatagramsWithTheirSource) {
  auto a = listen("127.0.0.1:0");
  auto b = listen("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  auto sent = a->WriteTo(core::as_bytes("hello"), b->LocalAddr());
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 5u);
  UdpAddr from;
  auto got = readSoon(*b, from);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "hello");
  EXPECT_EQ(from, a->LocalAddr());
  EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(a->LocalAddr().port()));
}

TEST(UdpConn, ADatagramLongerThanTheBufferIsDroppedWhole) {
  auto a = listen("127.0.0.1:0");
  auto b = listen("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WriteTo(core::Bytes(100, 'L'), b->LocalAddr()));
  ASSERT_TRUE(a->WriteTo(core::as_bytes("short"), b->LocalAddr()));
  UdpAddr from;
  auto got = readSoon(*b, from, 50);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "short");
}

// Datagrams to a port nobody holds may come back as ICMP errors, which some systems report on
// the socket's next receive; the socket serves other peers and must carry on.
TEST(UdpConn, SendsToAClosedPortDoNotBreakTheSocket) {
  auto a = listen("127.0.0.1:0");
  auto b = listen("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  std::uint16_t closed = 0;
  {
    auto gone = listen("127.0.0.1:0");
    ASSERT_TRUE(gone);
    closed = gone->LocalAddr().port();
  }
  for (int i = 0; i < 3; ++i) {
    auto n = a->WriteTo(core::as_bytes("anyone?"), loopback(closed));
    ASSERT_TRUE(n) << n.error().text();
    std::this_thread::sleep_for(20ms);  // time for the error to come back
  }
  UdpAddr from;
  auto nothing = readSoon(*a, from, 2048, 200ms);
  ASSERT_FALSE(nothing) << *nothing;
  EXPECT_TRUE(nothing.error().is(core::ErrDeadlineExceeded())) << nothing.error().text();
  ASSERT_TRUE(b->WriteTo(core::as_bytes("still here"), a->LocalAddr()));
  auto got = readSoon(*a, from);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "still here");
}

// However the socket sends and reads them (one by one, or joined by the system), a batch
// arrives as the same datagrams in the same order.
TEST(UdpConn, ABatchArrivesAsItsDatagramsInOrder) {
  auto a = listen("127.0.0.1:0");
  auto b = listen("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  std::vector<core::Bytes> sent;
  for (std::size_t size : {1200, 1200, 1200, 1200, 700, 1300, 1300, 40}) {
    sent.emplace_back(size, static_cast<std::uint8_t>(sent.size()));
  }
  std::vector<core::ByteView> views(sent.begin(), sent.end());
  ASSERT_FALSE(a->WriteBatchTo(views, b->LocalAddr()));
  std::vector<core::Bytes> got;
  std::vector<std::uint8_t> buf(65536);
  b->SetReadDeadline(core::Clock::now() + 2s);
  while (got.size() < sent.size()) {
    UdpAddr from;
    std::size_t segment = 0;
    auto n = b->ReadJoined(buf, from, segment);
    ASSERT_TRUE(n) << n.error().text() << " after " << got.size() << " datagrams";
    ASSERT_GT(segment, 0u);
    EXPECT_EQ(from, a->LocalAddr());
    for (std::size_t at = 0; at < *n; at += segment) {
      got.emplace_back(buf.begin() + at, buf.begin() + std::min(*n, at + segment));
    }
  }
  EXPECT_EQ(got, sent);
}

// As Linux makes IPv6 sockets by default; Windows would not without being asked.
TEST(UdpConn, AnIPv6SocketTakesIPv4Too) {
  auto v6 = listen("[::]:0");
  auto v4 = listen("127.0.0.1:0");
  ASSERT_TRUE(v6 && v4);
  ASSERT_TRUE(v4->WriteTo(core::as_bytes("over v4"), loopback(v6->LocalAddr().port())));
  UdpAddr from;
  auto got = readSoon(*v6, from);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "over v4");
  ASSERT_TRUE(from.ipv4());
  EXPECT_EQ(from.port(), v4->LocalAddr().port());
  ASSERT_TRUE(v6->WriteTo(core::as_bytes("back"), from));
  auto back = readSoon(*v4, from);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "back");
}

TEST(UdpConn, CloseWakesABlockedReader) {
  auto c = listen("127.0.0.1:0");
  ASSERT_TRUE(c);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    c->Close();
  });
  std::uint8_t buf[64];
  UdpAddr from;
  auto n = c->ReadFrom(buf, from);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(core::ErrClosed())) << n.error().text();
  EXPECT_TRUE(c->Close().is(core::ErrClosed()));
  EXPECT_TRUE(c->WriteTo(core::as_bytes("x"), loopback(9)).error().is(core::ErrClosed()));
}

}  // namespace
}  // namespace velmor::link
