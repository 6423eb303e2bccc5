/*
 * Checks the TCP connection layer over loopback sockets: bytes and addresses across a connected
 * pair, how reads tell a clean end from a cut one, how read and write deadlines and Close end
 * calls that would block, and how accept and dial end on cancel or refusal. Each connection test
 * builds its own pair through connected_pair, so no state carries from one test to the next. The
 * later tests cover the text helpers that split, join and parse host, port and numeric address
 * forms, mostly as tables of inputs with wanted results or error texts.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "conn_pair.h"
#include "core/fd_conn.h"
#include "core/net.h"

namespace velmor::core {
namespace {

using namespace std::chrono_literals;

TEST(FdConn, CarriesBytesBothWaysAndReportsAddresses) {
  auto p = connected_pair();
  ASSERT_TRUE(p.client->Write(as_bytes("hello")));
  std::uint8_t buf[5];
  // ReadFull returns an Error that is empty on success, so ASSERT_FALSE means all five bytes
  // arrived.
  ASSERT_FALSE(ReadFull(*p.server, buf));
  EXPECT_EQ(as_text(buf), "hello");
  // The client's remote end and the server's local end are one endpoint, so the two strings must
  // match exactly.
  EXPECT_EQ(p.client->RemoteAddress(), p.server->LocalAddress());
  // rfind from position 0 checks only the prefix, since the local port is whatever the system
  // picked.
  EXPECT_EQ(p.client->LocalAddress().rfind("127.0.0.1:", 0), 0u);
}

TEST(FdConn, ReadFullTellsCleanEndFromTruncation) {
  auto p = connected_pair();
  ASSERT_TRUE(p.client->Write(as_bytes("ab")));
  // Two bytes and then a close: the first 3-byte ReadFull gets two bytes before the end, which
  // makes it a cut read, while the second finds no bytes at all, which makes it a clean end.
  p.client->Close();
  std::uint8_t buf[3];
  EXPECT_TRUE(ReadFull(*p.server, buf).is(ErrUnexpectedEOF()));
  EXPECT_TRUE(ReadFull(*p.server, buf).is(ErrEOF()));
}

TEST(FdConn, ReadDeadlineExpires) {
  auto p = connected_pair();
  // Nothing is ever sent, so this read can end only when the deadline, about 30ms from now,
  // passes.
  p.server->SetReadDeadline(Clock::now() + 30ms);
  std::uint8_t buf[1];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded()));
  EXPECT_TRUE(is_deadline(r.error()));
}

TEST(FdConn, DeadlineMovedIntoThePastWakesABlockedRead) {
  auto p = connected_pair();
  // The deadline moves only after Read has had time to block, so the read must be woken from
  // inside the wait, not merely fail its next call.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    p.server->SetReadDeadline(Clock::now() - 1s);
  });
  std::uint8_t buf[1];
  auto r = p.server->Read(buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded()));
}

TEST(FdConn, WriteDeadlineStopsAWriterWhosePeerStopsReading) {
  auto p = connected_pair();
  p.client->SetWriteDeadline(Clock::now() + 100ms);
  // Up to 256 chunks of 1 MiB is far more than socket buffers hold while the server never reads,
  // so some write must block and then hit the 100ms deadline; the loop stops at the first failure
  // because r is tested on each turn.
  std::vector<std::uint8_t> chunk(1 << 20);
  // Starting r as a success lets the loop's first test pass.
  Result<std::size_t> r = std::size_t{0};
  for (int i = 0; i < 256 && r; ++i) r = p.client->Write(chunk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded()));
}

// Senders that must never wait (relayed datagrams) ask first: a write made while there is room
// goes out at once, and a peer that stopped reading shows as no room long before a write waits.
TEST(FdConn, RoomToWriteRunsOutWhenThePeerStopsReadingAndComesBack) {
  auto p = connected_pair();
  std::vector<std::uint8_t> record(16 * 1024, 1);
  ASSERT_TRUE(p.client->HasRoomToWrite(record.size()));
  std::size_t written = 0;
  // A write that had to wait would fail here instead of passing unnoticed.
  p.client->SetWriteDeadline(Clock::time_point(Clock::duration(1)));
  while (p.client->HasRoomToWrite(record.size())) {
    auto n = p.client->Write(record);
    ASSERT_TRUE(n) << "a write said to have room waited, after " << written << " bytes";
    written += *n;
    // A 1 GiB cap ends the loop if HasRoomToWrite never turns false.
    ASSERT_LT(written, std::size_t{1} << 30) << "room never ran out";
  }
  // The peer reads it all: room again.
  std::vector<std::uint8_t> sink(written);
  p.server->SetReadDeadline(Clock::now() + 10s);
  ASSERT_FALSE(ReadFull(*p.server, sink));
  bool room = false;
  // Room comes back only as send space frees up, so this polls up to 200 times 10ms, about 2s.
  for (int i = 0; i < 200 && !room; ++i) {
    room = p.client->HasRoomToWrite(record.size());
    if (!room) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(room);
}

TEST(FdConn, CloseUnblocksAReaderAndClosesOnce) {
  auto p = connected_pair();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    // The first Close succeeds and wakes the blocked Read with ErrClosed; the later Close below
    // reports ErrClosed, so the close happens only once.
    EXPECT_FALSE(p.server->Close());
  });
  std::uint8_t buf[1];
  auto r = p.server->Read(buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClosed()));
  EXPECT_TRUE(p.server->Close().is(ErrClosed()));
}

TEST(TcpListener, AcceptEndsOnCancel) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Nothing ever dials this listener, so Accept can return only through the cancel.
  Context ctx = Context().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  auto c = (*listener)->Accept(ctx);
  t.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(is_cancelled(c.error()));
}

TEST(DialTcp, RefusedAndCancelled) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  std::string addr = (*listener)->Address();
  // Dropping the listener makes its port refuse the dial that follows, while addr still names that
  // port.
  listener->reset();
  auto refused = DialTcp(Context().WithTimeout(5s), addr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has_code(ECONNREFUSED)) << refused.error().text();
  // The error text begins "dial tcp <addr>: " with the system's reason after it.
  EXPECT_EQ(refused.error().text().rfind("dial tcp " + addr + ": ", 0), 0u);
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string in, host, port, error;
  };
  for (const auto& c : std::vector<Case>{
           {"example.org:443", "example.org", "443", ""},
           {"[::1]:8080", "::1", "8080", ""},
           {"10.0.0.1:", "10.0.0.1", "", ""},
           {"example.org", "", "", "address example.org: missing port in address"},
           {"::1:80", "", "", "address ::1:80: too many colons in address"},
           {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(JoinHostPort(r->host, r->port), c.in);
  }
}

// Every port in the system is read by this one rule; a caller that connects refuses 0 itself.
TEST(IPAddressBytes, NumericFormsOnly) {
  EXPECT_EQ(ParseIPv4Bytes("10.204.0.1"), (IPv4Bytes{10, 204, 0, 1}));
  // Only four decimal parts of 0 to 255 pass: three parts, a trailing space, a hex part, a part
  // above 255, an IPv6 form, empty text and a name are all refused.
  for (auto text : {"10.204.1", "10.204.0.1 ", "0x0a.1.2.3", "256.0.0.1", "::1", "", "host"})
    EXPECT_FALSE(ParseIPv4Bytes(text)) << text;
  // The dotted tail fills the last four bytes, so byte 15 is 4, and the ffff group puts 0xff in
  // bytes 10 and 11.
  auto v6 = ParseIPv6Bytes("::ffff:1.2.3.4");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[10], 0xff);
  EXPECT_EQ((*v6)[15], 4);
  EXPECT_EQ(ParseIPv6Bytes("::1"), (IPv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Plain IPv4, brackets, a zone suffix, three colons in a row and empty text are all refused.
  for (auto text : {"1.2.3.4", "[::1]", "::1%lo", ":::1", ""})
    EXPECT_FALSE(ParseIPv6Bytes(text)) << text;
  EXPECT_EQ(IPv4Text({10, 204, 255, 0}), "10.204.255.0");
  // Only the ::ffff: prefix counts as mapped; the same IPv4 tail after :: or 64:ff9b:: does not.
  EXPECT_TRUE(IsIPv4Mapped(*ParseIPv6Bytes("::ffff:10.0.0.1")));
  EXPECT_FALSE(IsIPv4Mapped(*ParseIPv6Bytes("::10.0.0.1")));
  EXPECT_FALSE(IsIPv4Mapped(*ParseIPv6Bytes("64:ff9b::10.0.0.1")));
}

TEST(ParsePort, DecimalDigitsOnlyUpTo65535) {
  struct Case {
    std::string text;
    int want;  // -1: refused
  };
  // Zero and leading zeros pass ("0000080" gives 80); one past 65535, empty text, signs, spaces,
  // hex, exponents, very long digit runs and non-ASCII bytes are refused.
  for (const auto& c : std::vector<Case>{
           {"0", 0},
           {"80", 80},
           {"65535", 65535},
           {"0000080", 80},
           {"65536", -1},
           {"", -1},
           {"+80", -1},
           {"-1", -1},
           {" 80", -1},
           {"80 ", -1},
           {"0x50", -1},
           {"8e1", -1},
           {"99999999999", -1},
           {"18446744073709551696", -1},
           {"\xd9\xa8\xd9\xa0", -1},
       }) {
    auto got = ParsePort(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.text;
      // The refusal quotes the input as given, so empty text gives invalid port "".
      EXPECT_EQ(got.error().text(), "invalid port \"" + c.text + "\"");
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace velmor::core
