// The GRE carrier chosen in the options, against the link's own server on loopback. Not built
// for Windows: Wine opens no raw socket for IP protocol 47 (its socket call knows only the
// protocols of its own table and refuses the rest with WSAEPROTONOSUPPORT).
#include <gtest/gtest.h>

#include "desktop/connect_transport.h"
#include "link/listener.h"
#include "support/echo_server.h"
#include "support/raw_socket.h"
#include "support/test_cert.h"

namespace velmor::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ConnectTransport, GreWhenChosen) {
  if (!testing::CanOpenRawSockets()) GTEST_SKIP() << "GRE needs root (CAP_NET_RAW)";
  testing::TestCert cert = testing::MakeValidCert();
  link::ListenConfig config;
  config.certificate = cert.Server();
  config.gre = true;
  auto l = link::Listener::Listen(config);
  ASSERT_TRUE(l) << l.error().text();
  Options o;
  o.Address = (*l)->Address();
  o.Protocol = "gre";
  testing::EchoServer server(std::move(*l));
  auto t = connectTransport(core::Context().WithTimeout(20s), cert.pin, o);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->label(), "GRE");
}

}  // namespace
}  // namespace velmor::desktop
