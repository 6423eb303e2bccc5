// The carriers between two network namespaces joined by a veth link: the server in one, the
// client in the other, as across a real network.
#include <gtest/gtest.h>

#include <future>

#include "core/net.h"
#include "link/dial.h"
#include "link/listener.h"
#include "link/tls_conn.h"
#include "link/udp_conn.h"
#include "support/echo_server.h"
#include "support/netns.h"
#include "support/pin_check.h"
#include "support/raw_socket.h"
#include "support/test_cert.h"

namespace velmor::link {
namespace {

using namespace std::chrono_literals;

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !testing::CanOpenRawSockets())
      GTEST_SKIP() << "network namespaces and GRE need root";
    nets_ = std::make_unique<testing::NamespacePair>(77);
    if (!nets_->ok()) GTEST_SKIP() << "could not create network namespaces";
    ASSERT_TRUE(testing::NamespacePair::RunIn(nets_->a(), [&] {
      ListenConfig config;
      config.address = nets_->addr_a() + ":4433";
      config.certificate = cert_.Server();
      config.gre = true;
      auto l = Listener::Listen(config);
      ASSERT_TRUE(l) << l.error().text();
      server_ = std::make_unique<testing::EchoServer>(std::move(*l));
    }));
  }
  void TearDown() override {
    server_.reset();
    nets_.reset();
  }

  // Dials from namespace b and checks an echo.
  void dialAndEcho(const std::string& carrier) {
    ASSERT_TRUE(testing::NamespacePair::RunIn(nets_->b(), [&] {
      auto ctx = core::Context().WithTimeout(10s);
      core::Result<std::unique_ptr<core::Conn>> c = core::ErrClosed();
      if (carrier == "tcp") {
        auto tcp = core::DialTcp(ctx, nets_->addr_a() + ":4433");
        ASSERT_TRUE(tcp) << tcp.error().text();
        auto tls = TlsConn::Client(ctx, std::move(*tcp), testing::PinnedConfig(cert_.pin));
        if (tls)
          c = std::unique_ptr<core::Conn>(std::move(*tls));
        else
          c = tls.error();
      } else {
        c = Dial(ctx, carrier, nets_->addr_a() + ":4433", testing::PinnedConfig(cert_.pin));
      }
      ASSERT_TRUE(c) << carrier << ": " << c.error().text();
      std::string msg(100000, 'v');
      auto w = (*c)->Write(core::as_bytes(msg));
      ASSERT_TRUE(w) << w.error().text();
      std::string got(msg.size(), '\0');
      (*c)->SetReadDeadline(core::Clock::now() + 10s);
      auto e = core::ReadFull(**c, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(got, msg);
      EXPECT_EQ((*c)->RemoteAddress(), nets_->addr_a() + ":4433");
      (*c)->Close();
    }));
  }

  testing::TestCert cert_ = testing::MakeValidCert();
  std::unique_ptr<testing::NamespacePair> nets_;
  std::unique_ptr<testing::EchoServer> server_;
};

TEST_F(NamespaceTest, QuicOverUdp) {
  dialAndEcho("udp");
  EXPECT_EQ(server_->Carriers(), std::vector<std::string>{"udp"});
}

TEST_F(NamespaceTest, QuicOverGre) {
  dialAndEcho("gre");
  EXPECT_EQ(server_->Carriers(), std::vector<std::string>{"gre"});
}

TEST_F(NamespaceTest, TlsOverTcp) {
  dialAndEcho("tcp");
  EXPECT_EQ(server_->Carriers(), std::vector<std::string>{"tcp"});
}

TEST_F(NamespaceTest, AllThreeAtOnce) {
  std::vector<std::thread> clients;
  for (const char* carrier : {"udp", "gre", "tcp", "udp", "gre"})
    clients.emplace_back([this, carrier] { dialAndEcho(carrier); });
  for (auto& t : clients) t.join();
  EXPECT_EQ(server_->Carriers().size(), 5u);
}

// Without an answer the QUIC handshake gives up after its own 5 s limit.
TEST(HandshakeTimeout, ASilentServerEndsTheHandshake) {
  auto silent = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(silent);
  auto c = Dial(core::Context().WithTimeout(12s), "udp", (*silent)->LocalAddr().String(),
                testing::PinnedConfig(core::Bytes(32)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "quic: handshake timed out");
}

// The server's writers never wait: they drop relayed datagrams when the room they measure runs
// out, and the kernel grows no buffer that nobody fills. On a link of ordinary MTU it would
// start at some 64 KiB, so an accepted connection must start with room for a fast stream's
// burst of its own.
TEST_F(NamespaceTest, AnAcceptedTcpConnectionStartsWithRoomForAFastStream) {
  std::unique_ptr<Listener> listener;
  ASSERT_TRUE(testing::NamespacePair::RunIn(nets_->a(), [&] {
    ListenConfig config;
    config.address = nets_->addr_a() + ":4434";
    config.certificate = cert_.Server();
    config.udp = false;
    auto l = Listener::Listen(config);
    ASSERT_TRUE(l) << l.error().text();
    listener = std::move(*l);
  }));
  ASSERT_TRUE(listener);
  auto client = std::async(std::launch::async, [&] {
    std::unique_ptr<TlsConn> conn;
    testing::NamespacePair::RunIn(nets_->b(), [&] {
      auto ctx = core::Context().WithTimeout(10s);
      auto tcp = core::DialTcp(ctx, nets_->addr_a() + ":4434");
      if (!tcp) return;
      auto tls = TlsConn::Client(ctx, std::move(*tcp), testing::PinnedConfig(cert_.pin));
      if (tls) conn = std::move(*tls);
    });
    return conn;
  });
  auto accepted = listener->Accept(core::Context().WithTimeout(10s));
  ASSERT_TRUE(accepted) << accepted.error().text();
  ASSERT_TRUE(client.get());
  EXPECT_TRUE(accepted->conn->HasRoomToWrite(192 * 1024));
}

}  // namespace
}  // namespace velmor::link
