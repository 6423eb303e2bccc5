// The agent's names service over a real engine whose session only fills in the member lists:
// the responder answers from the engine's state as it changes, nothing with the VPN off, and
// is gone with the service.
#include "agent/names_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/host.h"
#include "core/socket_api.h"
#include "core/socket_setup.h"
#include "names/dns_client.h"
#include "names/dns_message.h"

namespace velmor::agent {
namespace {

using namespace std::chrono_literals;

constexpr core::IPv4Bytes kLoopback{127, 0, 0, 1};

// A port free for UDP and TCP on loopback a moment ago.
std::uint16_t freePort() {
  const core::UniqueFd fd = core::OpenSocket(AF_INET, SOCK_STREAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t length = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

protocol::DeviceInfo member(std::string id, std::string name, std::string ip) {
  protocol::DeviceInfo d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.IP = std::move(ip);
  return d;
}

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session puts this computer and one network with a peer into the engine's state, as
    // a login and the member lists would, and then lasts until the engine stops it.
    engine_ = std::make_unique<desktop::Client>(desktop::EngineHooks{
        nullptr, [this](const core::Context& ctx, core::ByteView, const desktop::Options&) {
          engine_->updateState([](desktop::State& s) {
            s.Self = member("a", "alpha", "10.204.77.1");
            protocol::NetworkInfo lab;
            lab.ID = "net-lab";
            lab.Name = "lab";
            lab.Devices = {s.Self, member("b", "PC B", "10.204.77.2")};
            s.Networks = {lab};
          });
          inSession_ = true;
          while (ctx.SleepFor(1h)) {
          }
          return ctx.Err();
        }});
    port_ = freePort();
    // No bus there: the host resolver's form that changes nothing. (Windows has no bus to
    // choose; the engine's address is on no adapter here, so the host is never pointed.)
    service_ = std::make_unique<NameService>(
        *engine_, NamesOptions{port_, kLoopback, "unix:path=/nonexistent/velmor-bus"});
  }
  void TearDown() override {
    service_.reset();
    if (engine_) {
      engine_->Stop();
      (void)waitStop(*engine_);
    }
  }

  void start() {
    desktop::Options o;
    o.Address = "127.0.0.1:1";
    o.Fingerprint = std::string(64, 'a');
    o.Key = std::string(64, 'k');
    o.Name = "alpha";
    o.PrivateKey = core::Bytes(64, 1);
    ASSERT_FALSE(engine_->Start(o));
    for (int i = 0; i < 500 && !inSession_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(inSession_);
  }

  // What the loopback responder says for name: an address, "none", or "silent".
  std::string ask(const std::string& name) {
    const auto reply = names::AskResponder(kLoopback, port_, name, names::kTypeA);
    if (!reply) return "silent";
    if (!reply->found()) return "none";
    return core::IPv4Text(core::IPv4Bytes{reply->address[0], reply->address[1], reply->address[2],
                                          reply->address[3]});
  }

  std::unique_ptr<desktop::Client> engine_;
  std::unique_ptr<NameService> service_;
  std::atomic<bool> inSession_{false};
  std::uint16_t port_ = 0;
};

TEST_F(NameServiceTest, AnswersFromTheEngineWhileTheVpnRuns) {
  service_->refresh();
  EXPECT_EQ(ask("pc-b.velmor"), "none") << "the VPN is off: no names";

  start();
  service_->refresh();
  EXPECT_EQ(ask("pc-b.velmor"), "10.204.77.2");
  EXPECT_EQ(ask("pc-b.lab.velmor"), "10.204.77.2");
  EXPECT_EQ(ask("alpha.velmor"), "10.204.77.1");

  // A rename in the member lists: the next refresh answers the new name only.
  engine_->updateState([](desktop::State& s) { s.Networks[0].Devices[1].Name = "printer"; });
  service_->refresh();
  EXPECT_EQ(ask("printer.velmor"), "10.204.77.2");
  EXPECT_EQ(ask("pc-b.velmor"), "none");

  // Offline members keep their names.
  engine_->updateState([](desktop::State& s) { s.Networks[0].Devices[1].Online = false; });
  service_->refresh();
  EXPECT_EQ(ask("printer.velmor"), "10.204.77.2");

  engine_->Stop();
  ASSERT_FALSE(waitStop(*engine_));
  service_->refresh();
  EXPECT_EQ(ask("printer.velmor"), "none");

  service_.reset();
  EXPECT_EQ(ask("printer.velmor"), "silent") << "the responder goes with the service";
}

}  // namespace
}  // namespace velmor::agent
