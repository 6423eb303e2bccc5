// QUIC over GRE against the link's own server on loopback. Not built for Windows: Wine opens no
// raw socket for IP protocol 47 (its socket call knows only the protocols of its own table and
// refuses the rest with WSAEPROTONOSUPPORT), so under Wine this could only skip.
#include <gtest/gtest.h>

#include "link/dial.h"
#include "link/listener.h"
#include "support/echo_server.h"
#include "support/expect_echo.h"
#include "support/pin_check.h"
#include "support/raw_socket.h"
#include "support/test_cert.h"

namespace velmor::link {
namespace {

using namespace std::chrono_literals;

TEST(CarrierGre, QuicOverGreCarriesTheStream) {
  if (!testing::CanOpenRawSockets()) GTEST_SKIP() << "GRE needs root (CAP_NET_RAW)";
  testing::TestCert cert = testing::MakeValidCert();
  ListenConfig config;
  config.certificate = cert.Server();
  config.gre = true;
  auto l = Listener::Listen(config);
  ASSERT_TRUE(l) << l.error().text();
  const std::string address = (*l)->Address();
  testing::EchoServer server(std::move(*l));
  auto c = Dial(core::Context().WithTimeout(5s), "gre", address, testing::PinnedConfig(cert.pin));
  ASSERT_TRUE(c) << c.error().text();
  testing::ExpectEcho(**c, 200000);
  EXPECT_EQ(server.Carriers(), std::vector<std::string>{"gre"});
  EXPECT_EQ((*c)->LocalAddress().rfind("0.0.0.0:", 0), 0u);
}

}  // namespace
}  // namespace velmor::link
