// The real server as `coordinator serve` runs it: a deployment folder, every carrier on one
// port, and clients that dial it the way the engine does (pinned TLS over TCP, QUIC over UDP,
// QUIC over GRE where this process may open raw sockets).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <thread>

#include "coordinator/deployment_files.h"
#include "coordinator/serve.h"
#include "core/file.h"
#include "core/net.h"
#include "desktop/connect_transport.h"
#include "serverlist/verify.h"
#include "serving.h"
#include "support/raw_socket.h"
#include "test_client.h"

namespace velmor::coordinator::testing {
namespace {

// SetUp creates a deployment in a temporary folder, signs its directory and starts the real server
// on a background thread, recording the address it actually listens on. TearDown stops the server
// and removes the folder.
class CarriersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-serve-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    dir_ += "/deployment";
    // Port 0 picks a free port; the address handed to agents only has to be well formed here.
    ASSERT_FALSE(InitDeployment(dir_, "127.0.0.1:0", "127.0.0.1:17443"));
    auto d = LoadDeployment(dir_);
    ASSERT_TRUE(d) << d.error().text();
    auto signed_ok = SignDirectory(*d, 7);
    ASSERT_FALSE(signed_ok) << signed_ok.text();
    // The deployment is loaded again after signing, so deployment_ reflects the files as they are
    // once the directory is signed.
    deployment_ = std::move(*LoadDeployment(dir_));
    // As an operator would set "GRE" in config.json; only root may open the raw socket.
    deployment_.config.GRE = raw_;
    // The returned address carries the real port chosen in place of port 0, and every dial uses
    // it.
    auto address = StartServing(deployment_, stop_, server_);
    ASSERT_TRUE(address) << address.error().text();
    address_ = *address;
  }
  void TearDown() override {
    // Cancelling first lets the serving thread return; otherwise the join would wait on a running
    // server.
    stop_.Cancel();
    if (server_.joinable()) server_.join();
    // dir_ is the deployment subfolder, so its parent, the mkdtemp folder, is what gets removed.
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  }

  // protocol picks the carrier ("tcp", "udp" or "gre") and pin is the certificate fingerprint the
  // client insists on. Each dial has 20 seconds.
  core::Result<desktop::ServerConnection> dial(const std::string& protocol, core::ByteView pin) {
    desktop::Options o;
    o.Address = address_;
    o.Protocol = protocol;
    return desktop::connectTransport(core::Context().WithTimeout(20s), pin, o);
  }

  Login login(std::string name) {
    Login l;
    l.name = std::move(name);
    l.deployment_key = deployment_.config.DeploymentKey;
    return l;
  }

  // Evaluated when the fixture is built, before SetUp, so the same answer decides both the GRE
  // setting and the skip in the GRE case.
  bool raw_ = velmor::testing::CanOpenRawSockets();
  std::string dir_;
  LoadedDeployment deployment_;
  core::Context stop_ = core::Context().WithCancel();
  std::thread server_;
  std::string address_;
};

TEST_F(CarriersTest, InitWritesSecretsPrivatelyAndAgentValuesPublicly) {
  // Masking with 0777 keeps only the permission bits: secrets must be owner-only (0600), and
  // values meant for agents must be world-readable (0644).
  for (auto [file, mode] : std::vector<std::pair<std::string, unsigned>>{{"config.json", 0600},
                                                                         {"tls.key", 0600},
                                                                         {"receipt.key", 0600},
                                                                         {"directory.key", 0600},
                                                                         {"deployment.json", 0644},
                                                                         {"tls.crt", 0644}}) {
    auto st = std::filesystem::status(dir_ + "/" + file);
    EXPECT_EQ(static_cast<unsigned>(st.permissions()) & 0777, mode) << file;
  }
  auto agents = core::ReadFile(dir_ + "/deployment.json");
  ASSERT_TRUE(agents);
  std::string text(core::as_text(*agents));
  EXPECT_NE(text.find(core::hex_encode(deployment_.fingerprint)), std::string::npos);
  EXPECT_NE(text.find(deployment_.config.DeploymentKey), std::string::npos);
  // "PRIVATE" appears in the PEM header of private keys, so its absence shows no key material
  // leaked into the file agents get.
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  EXPECT_TRUE(InitDeployment(dir_, "127.0.0.1:0", "")) << "a second init must not overwrite keys";
}

class LoginOverCarrierTest : public CarriersTest,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(LoginOverCarrierTest, LogsInWithThePinnedCertificate) {
  const std::string protocol = GetParam();
  if (protocol == "gre" && !raw_) GTEST_SKIP() << "GRE needs root (CAP_NET_RAW)";
  // The client pins the deployment's own fingerprint, so the login must succeed on every carrier.
  auto t = dial(protocol, deployment_.fingerprint);
  ASSERT_TRUE(t) << t.error().text();
  Client c = ConnectOver(std::move(t->conn), login("pc-" + protocol));
  EXPECT_EQ(c.refusal, "");
  EXPECT_TRUE(c.info.Secure);
  ASSERT_TRUE(c.info.Directory);
  // Checks the envelope against the trust it came with, at the current time, and confirms that the
  // first server listed carries this deployment's fingerprint.
  auto verified = serverlist::Verify(c.info.Directory->Envelope, c.info.Directory->Trust, {},
                                     std::chrono::system_clock::now());
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->directory.Servers.at(0).Fingerprint,
            core::hex_encode(deployment_.fingerprint));
}

// The carrier name becomes the test name suffix, as in
// EveryCarrier/LoginOverCarrierTest.LogsInWithThePinnedCertificate/udp.
INSTANTIATE_TEST_SUITE_P(EveryCarrier, LoginOverCarrierTest, ::testing::Values("tcp", "udp", "gre"),
                         [](const auto& info) { return info.param; });

TEST_F(CarriersTest, AWrongPinIsAFatalRefusal) {
  // The pin does not match the server's certificate, so the dial must fail, with an error that
  // core::is_fatal classes as fatal.
  core::Bytes wrong_pin(32, 0);
  auto refused = dial("tcp", wrong_pin);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::is_fatal(refused.error())) << refused.error().text();
}

// a logs in over UDP and b over TCP, both join "lan", and then b sends a "VMR1"-prefixed datagram
// carrying its discovery token to the server's port. The server must then publish that datagram's
// source address as b's endpoint in the member lists a receives.
TEST_F(CarriersTest, DiscoveryDatagramOnTheServerPortSetsTheEndpoint) {
  auto ta = dial("udp", deployment_.fingerprint);
  auto tb = dial("tcp", deployment_.fingerprint);
  ASSERT_TRUE(ta && tb);
  Client a = ConnectOver(std::move(ta->conn), login("a"));
  Client b = ConnectOver(std::move(tb->conn), login("b"));
  ASSERT_FALSE(a.wire->JSON(protocol::kFrameAction,
                            protocol::Action{1, "create", "", "lan", "password1", ""}));
  ASSERT_EQ(a.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult).Error, "");
  ASSERT_FALSE(b.wire->JSON(protocol::kFrameAction,
                            protocol::Action{2, "join", "", "lan", "password1", ""}));
  ASSERT_EQ(b.ExpectJSON<protocol::ActionResult>(protocol::kFrameActionResult).Error, "");

  // b announces itself from a UDP socket of its own, as the peer transport does.
  core::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  auto hp = core::SplitHostPort(address_).value();
  // ParseSockaddr fills len with the size of the address it built, which sendto needs.
  auto to = core::ParseSockaddr(hp.host, std::stoi(hp.port), &len).value();
  core::Bytes datagram = core::concat({core::as_bytes("VMR1"), b.info.Discovery});
  ASSERT_EQ(::sendto(udp.get(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), len),
            static_cast<ssize_t>(datagram.size()));
  sockaddr_storage own{};
  socklen_t own_len = sizeof own;
  ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&own), &own_len);
  // The socket is unbound on the sender's side, so its address as the server saw it is
  // loopback and its own port.
  std::string own_text = core::SockaddrText(reinterpret_cast<sockaddr*>(&own), own_len);
  std::string expected = "127.0.0.1:" + core::SplitHostPort(own_text).value().port;
  // Lists sent right after the join may not have the endpoint yet, so lists are read until the
  // second device shows one. The test relies on b being listed second.
  for (;;) {
    auto list = a.ExpectJSON<protocol::MemberList>(protocol::kFrameMemberList);
    if (list.Devices.size() == 2 && !list.Devices[1].Endpoint.empty()) {
      EXPECT_EQ(list.Devices[1].Endpoint, expected);
      break;
    }
  }
}

}  // namespace
}  // namespace velmor::coordinator::testing
