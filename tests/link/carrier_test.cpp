// The carriers against the link's own server on loopback: TLS over TCP and QUIC over UDP (QUIC
// over GRE is in carrier_gre_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/net.h"
#include "core/socket_api.h"
#include "link/dial.h"
#include "link/listener.h"
#include "link/tls_conn.h"
#include "link/udp_conn.h"
#include "support/echo_server.h"
#include "support/expect_echo.h"
#include "support/pin_check.h"
#include "support/test_cert.h"

namespace velmor::link {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::ExpectEcho;
using testing::PinnedConfig;

// Each call gets its own deadline counted from that call, so a hung dial or handshake fails after
// d instead of holding the test.
core::Context within(std::chrono::milliseconds d) { return core::Context().WithTimeout(d); }

// Every test starts with an echo server listening on the default ListenConfig address with this
// fixture's certificate; address_ is what clients dial and what RemoteAddress must report back.
class CarrierTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ListenConfig{}); }

  // Tests call this again to restart with another configuration. The old server goes first, so at
  // most one listener is alive. An ASSERT failure returns only from start, leaving server_ null,
  // so the test's own checks then fail.
  void start(ListenConfig config) {
    server_.reset();
    // The certificate is always overwritten, so callers set only the other fields.
    config.certificate = cert_.Server();
    auto l = Listener::Listen(config);
    ASSERT_TRUE(l) << l.error().text();
    address_ = (*l)->Address();
    server_ = std::make_unique<EchoServer>(std::move(*l));
  }

  // A fresh certificate per test object; its pin is what clients expect, and MakeValidCert
  // elsewhere yields a certificate with a different pin.
  testing::TestCert cert_ = testing::MakeValidCert();
  std::unique_ptr<EchoServer> server_;
  std::string address_;
};

TEST_F(CarrierTest, QuicOverUdpCarriesTheStreamBothWays) {
  auto c = Dial(within(5s), "udp", address_, PinnedConfig(cert_.pin));
  ASSERT_TRUE(c) << c.error().text();
  // 1 << 20 is 1 MiB each way.
  ExpectEcho(**c, 1 << 20);  // more than the receive window: flow control must work
  EXPECT_EQ((*c)->RemoteAddress(), address_);
  EXPECT_EQ(server_->Carriers(), std::vector<std::string>{"udp"});
}

// A server reads thousands of connections with a few tasks: it waits on each connection's
// readiness descriptor and then reads without waiting. A descriptor that missed news would
// leave the reader asleep with data queued; this reads a long echo only that way.
TEST_F(CarrierTest, ReadinessDescriptorWakesAReaderThatNeverWaits) {
  // Dial refuses "tcp" (see OnlyTheQuicCarriersAreDialled), so the TLS-over-TCP connection is
  // built by hand from DialTcp and TlsConn::Client.
  for (std::string carrier : {"tcp", "udp"}) {
    // A Result needs some value; this error is replaced on every branch below.
    core::Result<std::unique_ptr<core::Conn>> c = core::Error::New("not dialled");
    if (carrier == "tcp") {
      auto tcp = core::DialTcp(within(5s), address_);
      ASSERT_TRUE(tcp) << tcp.error().text();
      auto tls = TlsConn::Client(within(5s), std::move(*tcp), PinnedConfig(cert_.pin));
      if (tls)
        c = std::unique_ptr<core::Conn>(std::move(*tls));
      else
        c = tls.error();
    } else {
      c = Dial(within(5s), carrier, address_, PinnedConfig(cert_.pin));
    }
    ASSERT_TRUE(c) << carrier << ": " << c.error().text();
    core::Conn& conn = **c;
    int fd = conn.ReadinessFd();
    ASSERT_GE(fd, 0) << carrier;
    // One tick after the clock's epoch lies in the past, so every Read returns at once, with data
    // or with ErrDeadlineExceeded; only the readiness descriptor can tell this thread when to read
    // again.
    ASSERT_FALSE(conn.SetReadDeadline(core::Clock::time_point(core::Clock::duration(1))));
    core::Bytes data(200000);
    // Byte i holds i % 251, so the data is not uniform and a lost, repeated or reordered chunk
    // makes the comparison fail.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    // The write runs on its own thread so it can block on flow control while this thread drains
    // the connection.
    auto writer = std::async(std::launch::async, [&] { return conn.Write(data); });
    core::Bytes got, buf(16384);
    // Each round waits up to 5 s for readiness, then reads until the past deadline reports nothing
    // queued; any other read error fails the test.
    while (got.size() < data.size()) {
      pollfd p = core::PollFd(fd, POLLIN);
      ASSERT_EQ(::poll(&p, 1, 5000), 1)
          << carrier << ": no readiness with " << data.size() - got.size() << " bytes still due";
      for (;;) {
        auto n = conn.Read(buf);
        if (!n) {
          ASSERT_TRUE(n.error().is(core::ErrDeadlineExceeded())) << n.error().text();
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
    }
    EXPECT_TRUE(got == data) << carrier;
    // Only now is the writer's result checked, after all its bytes have been read back.
    ASSERT_TRUE(writer.get());
    // Closing is news too: a reader waiting on the descriptor must wake and find it closed.
    auto closer = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(50ms);
      conn.Close();
    });
    pollfd p = core::PollFd(fd, POLLIN);
    // Readiness may still be left from data, so each round reads: a deadline error is stale
    // readiness and is retried after a short sleep, data is read and polled again, and any other
    // error means the close arrived. At most 50 rounds are allowed.
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << carrier << ": Close did not wake the reader";
      auto n = conn.Read(buf);
      if (!n && !n.error().is(core::ErrDeadlineExceeded())) break;
      if (!n) std::this_thread::sleep_for(20ms);  // stale readiness before the close came
    }
    closer.get();
    // Once Close has returned, a read must report ErrClosed, not the deadline.
    auto after = conn.Read(buf);
    EXPECT_TRUE(!after && after.error().is(core::ErrClosed())) << carrier;
  }
}

TEST_F(CarrierTest, OnlyTheQuicCarriersAreDialled) {
  auto c = Dial(within(5s), "tcp", address_, PinnedConfig(cert_.pin));
  ASSERT_FALSE(c);
  // The rejection names the carrier in this exact text.
  EXPECT_EQ(c.error().text(), "quic: unknown carrier tcp");
}

// A plain TLS client offers no ALPN, and the server still accepts it and records the carrier as
// "tcp".
TEST_F(CarrierTest, TlsOverTcpCarriesTheStreamWithoutAlpn) {
  auto tcp = core::DialTcp(within(5s), address_);
  ASSERT_TRUE(tcp) << tcp.error().text();
  auto c = TlsConn::Client(within(5s), std::move(*tcp), PinnedConfig(cert_.pin));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->Alpn(), "");
  ExpectEcho(**c, 300000);
  EXPECT_EQ(server_->Carriers(), std::vector<std::string>{"tcp"});
}

TEST_F(CarrierTest, TheCertificateCheckRefusalIsReturnedUnchanged) {
  // A second certificate has another pin, so the pinned check refuses the server on both carriers;
  // its own error comes back from QUIC and from TLS alike, and since no handshake completes the
  // server records no carrier.
  auto wrong = testing::MakeValidCert();
  auto q = Dial(within(5s), "udp", address_, PinnedConfig(wrong.pin));
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is(testing::ErrTestPin())) << q.error().text();

  auto tcp = core::DialTcp(within(5s), address_);
  ASSERT_TRUE(tcp);
  auto t = TlsConn::Client(within(5s), std::move(*tcp), PinnedConfig(wrong.pin));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(testing::ErrTestPin())) << t.error().text();
  EXPECT_TRUE(server_->Carriers().empty());
}

// The server offers only "other/1", which the client does not, so the QUIC handshake ends with the
// TLS alert this test looks for.
TEST_F(CarrierTest, AServerWithAnotherProtocolFailsTheHandshake) {
  ListenConfig config;
  config.quic_alpn = "other/1";
  start(config);
  auto c = Dial(within(5s), "udp", address_, PinnedConfig(cert_.pin));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("TLS alert 120"), std::string::npos) << c.error().text();
  EXPECT_TRUE(server_->Carriers().empty());
}

// A packet socket that counts how often it is closed.
class CountingSocket : public PacketConn {
 public:
  CountingSocket(std::unique_ptr<PacketConn> inner, std::atomic<int>* closes)
      : inner_(std::move(inner)), closes_(closes) {}
  core::Result<std::size_t> ReadFrom(std::span<std::uint8_t> b, UdpAddr& f) override {
    return inner_->ReadFrom(b, f);
  }
  core::Result<std::optional<std::size_t>> TryReadFrom(std::span<std::uint8_t> b,
                                                       UdpAddr& f) override {
    return inner_->TryReadFrom(b, f);
  }
  core::Result<std::size_t> WriteTo(core::ByteView p, const UdpAddr& to) override {
    return inner_->WriteTo(p, to);
  }
  UdpAddr LocalAddr() const override { return inner_->LocalAddr(); }
  core::Error Close() override {
    ++*closes_;
    return inner_->Close();
  }
  core::Error SetReadDeadline(core::Clock::time_point t) override {
    return inner_->SetReadDeadline(t);
  }
  core::Error SetWriteDeadline(core::Clock::time_point t) override {
    return inner_->SetWriteDeadline(t);
  }
  core::Error SetReadBuffer(int b) override { return inner_->SetReadBuffer(b); }
  core::Error SetWriteBuffer(int b) override { return inner_->SetWriteBuffer(b); }
  int PollFd() const override { return inner_->PollFd(); }

 private:
  std::unique_ptr<PacketConn> inner_;
  // Not owned: the counter must outlive the socket.
  std::atomic<int>* closes_;
};

// Builds the QUIC connection over a counting wrapper around an unconnected UDP socket on any local
// port; DialOver takes the wrapper, so only its own Close calls are counted.
core::Result<std::unique_ptr<core::Conn>> dialCounting(const std::string& address,
                                                       const core::Bytes& pin,
                                                       std::atomic<int>* closes) {
  auto hp = core::SplitHostPort(address);
  auto remote = UdpAddr::Parse(hp->host, static_cast<std::uint16_t>(std::stoi(hp->port)));
  auto udp = ListenUDP("0.0.0.0:0");
  if (!udp) return udp.error();
  auto socket = std::make_unique<CountingSocket>(std::move(*udp), closes);
  return DialOver(within(5s), std::move(socket), *remote, PinnedConfig(pin));
}

TEST_F(CarrierTest, ClosingTwiceClosesTheConnectionAndTheSocketOnce) {
  std::atomic<int> closes{0};
  auto c = dialCounting(address_, cert_.pin, &closes);
  ASSERT_TRUE(c) << c.error().text();
  ExpectEcho(**c, 10);
  // Both Close calls report success, yet the wrapped socket is closed exactly once.
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ(closes.load(), 1);
  std::vector<std::uint8_t> buf(4);
  EXPECT_TRUE((*c)->Read(buf).error().is(core::ErrClosed()));
  // The server hears of one application close and ends its side.
  for (int i = 0; i < 100 && server_->EndErrors().empty(); ++i) std::this_thread::sleep_for(20ms);
  auto ends = server_->EndErrors();
  // One application close produces exactly one end on the server, with application error code 0.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find("application error 0"), std::string::npos) << ends[0];
}

// The pin check fails the handshake; the socket DialOver was given must still be closed exactly
// once.
TEST_F(CarrierTest, AFailedDialClosesItsSocket) {
  std::atomic<int> closes{0};
  auto wrong = testing::MakeValidCert();
  auto c = dialCounting(address_, wrong.pin, &closes);
  ASSERT_FALSE(c);
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(CarrierTest, CancellingTheContextEndsAHandshakeWithNoAnswer) {
  // Bound but never read, so the handshake gets no answer and only the cancel can end it.
  auto silent = ListenUDP("127.0.0.1:0");  // bound, never answers
  ASSERT_TRUE(silent);
  auto ctx = core::Context().WithCancel();
  // 100 ms is far inside the handshake's own timeout, so the error must be the cancellation, not a
  // timeout.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto c = Dial(ctx, "udp", (*silent)->LocalAddr().String(), PinnedConfig(cert_.pin));
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(core::ErrCancelled())) << c.error().text();
}

TEST_F(CarrierTest, AReadDeadlineFailsTheReadButNotTheStream) {
  auto c = Dial(within(5s), "udp", address_, PinnedConfig(cert_.pin));
  ASSERT_TRUE(c) << c.error().text();
  ExpectEcho(**c, 100);
  (*c)->SetReadDeadline(core::Clock::now() + 50ms);
  std::vector<std::uint8_t> buf(16);
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(core::ErrDeadlineExceeded()));
  (*c)->SetReadDeadline({});
  ExpectEcho(**c, 100);
}

TEST_F(CarrierTest, AddressErrorsComeBeforeAnySocket) {
  // A missing port, an unclosed bracket and a port above 65535 must each make Dial fail.
  for (const char* bad : {"no-port", "[::1", "127.0.0.1:99999"}) {
    EXPECT_FALSE(Dial(within(1s), "udp", bad, PinnedConfig(cert_.pin))) << bad;
  }
}

}  // namespace
}  // namespace velmor::link
