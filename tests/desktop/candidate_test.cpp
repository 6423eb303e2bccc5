// Server candidates: attempt 0 goes to the configured server, later attempts walk round the other
// servers of the valid signed directory that speak the chosen protocol; a fatal error moves on
// when there is more than one candidate.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../serverlist/issuer.h"
#include "desktop/client.h"
#include "scripted_session.h"
#include "serverlist/store.h"

namespace velmor::desktop {
namespace {

using namespace std::chrono_literals;
using serverlist::Server;
using testing::FakeClock;
using testing::ScriptedSession;
using testing::Step;

constexpr std::string_view kBuildPin =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kNamespace = "candidate-test";

// Each test gets a fresh directory store holding three signed servers. The first two speak tcp,
// eu-1 also udp, and the third speaks gre only. The test also gets a client driven by a scripted
// session and a fake clock.
class CandidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ties the fake clock's start to the issuer's time, so the directory sealed and accepted at
    // kNow is valid when the client starts.
    static_assert(testing::kWallStart == serverlist::testing::kNow);
    // Process id and test name in the path keep parallel runs and separate tests from sharing one
    // store.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor-candidate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "server-directory.json").string();

    serverlist::Directory d = serverlist::testing::directory();
    d.Servers = {
        Server{"eu-1", "eu1.example.net:443", std::string(64, 'a'), {"tcp", "udp"}},
        Server{"us-1", "198.51.100.7:8443", std::string(64, 'b'), {"tcp"}},
        Server{"gre-1", "gre.example.net:443", std::string(64, 'c'), {"gre"}},
    };
    auto store = serverlist::OpenStore(path_, std::string(kNamespace));
    ASSERT_TRUE(store) << store.error().text();
    serverlist::testing::Issuer issuer;
    // accept returns an error on failure, so ASSERT_FALSE requires the sealed directory to be
    // stored.
    ASSERT_FALSE((*store)->accept(issuer.root(), serverlist::testing::at(serverlist::testing::kNow),
                                  true, issuer.seal(d)));
  }
  void TearDown() override {
    // The client goes before the directory it reads is removed.
    client_.reset();
    std::filesystem::remove_all(dir_);
  }

  Options options(std::string address, std::string protocol) const {
    Options o;
    o.catalogNamespace = std::string(kNamespace);
    o.DirectoryPath = path_;
    o.Address = std::move(address);
    o.Protocol = std::move(protocol);
    o.Fingerprint = std::string(kBuildPin);
    o.Key = std::string(64, 'k');
    o.Name = "test-pc";
    o.PrivateKey = core::Bytes(64, 7);
    return o;
  }

  Client& start(std::vector<Step> steps, const Options& o) {
    script_ = std::make_unique<ScriptedSession>(*clock_, std::move(steps));
    client_ = std::make_unique<Client>(EngineHooks{clock_, script_->func()});
    // Start returns an Error that is empty on success.
    EXPECT_FALSE(client_->Start(o));
    return *client_;
  }

  std::filesystem::path dir_;
  std::string path_;
  // Shared with the client through EngineHooks, so Advance moves time for both.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<ScriptedSession> script_;
  std::unique_ptr<Client> client_;
};

Step quickFailure() { return Step{1s, core::Error::New("connection refused")}; }

TEST_F(CandidateTest, AttemptsWalkRoundTheDirectory) {
  start({quickFailure(), quickFailure(), quickFailure(), quickFailure(), quickFailure()},
        options("127.0.0.1:443", ""));
  ASSERT_TRUE(script_->waitExhausted());
  // The configured address lies outside the directory and the protocol is empty, so there are four
  // candidates and attempt 4 wraps to the configured server again.
  EXPECT_EQ(
      script_->addresses(),
      (std::vector<std::string>{"127.0.0.1:443", "eu1.example.net:443", "198.51.100.7:8443",
                                "gre.example.net:443", "127.0.0.1:443", "eu1.example.net:443"}));
  const auto pins = script_->pins();
  EXPECT_EQ(pins[0], kBuildPin) << "a configured server outside the directory keeps the build pin";
  EXPECT_EQ(pins[1], std::string(64, 'a'));
  EXPECT_EQ(pins[3], std::string(64, 'c'));
}

TEST_F(CandidateTest, ChoiceFollowsTheConfiguredServerAndProtocol) {
  struct Case {
    std::string address;
    std::string protocol;
    std::uint64_t attempt;
    std::string wantAddress;
    std::string wantFingerprint;
    std::vector<std::string> wantProtocols;
    std::size_t wantCount;
  };
  // Rows with worked counts: "tcp" from an outside address gives configured, eu-1 and us-1, 3 in
  // all, and attempt 5 is 5 mod 3 = 2, so us-1. For "gre" from us-1 the count is 2, because the
  // configured server counts even without gre, and attempt 2 wraps back to it. "auto" filters like
  // the empty string.
  const std::vector<Case> cases = {
      {"127.0.0.1:443", "auto", 0, "127.0.0.1:443", std::string(kBuildPin), {}, 4},
      {"198.51.100.7:8443", "", 0, "198.51.100.7:8443", std::string(64, 'b'), {"tcp"}, 3},
      {"198.51.100.7:8443", "", 1, "eu1.example.net:443", std::string(64, 'a'), {"tcp", "udp"}, 3},
      {"198.51.100.7:8443", "gre", 1, "gre.example.net:443", std::string(64, 'c'), {"gre"}, 2},
      {"198.51.100.7:8443", "gre", 2, "198.51.100.7:8443", std::string(64, 'b'), {"tcp"}, 2},
      {"127.0.0.1:443", "udp", 1, "eu1.example.net:443", std::string(64, 'a'), {"tcp", "udp"}, 2},
      {"127.0.0.1:443", "tcp", 5, "198.51.100.7:8443", std::string(64, 'b'), {"tcp"}, 3},
  };
  Client& c = start({}, options("127.0.0.1:443", ""));
  auto pin = core::hex_decode(kBuildPin);
  for (const auto& tc : cases) {
    const std::string name = tc.address + " " + tc.protocol + " #" + std::to_string(tc.attempt);
    // The pin argument is what the configured server gets when it is not in the directory;
    // directory entries bring their own fingerprint, and ServerProtocols comes from the entry.
    auto got = c.connectionCandidate(*pin, tc.attempt, options(tc.address, tc.protocol));
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->options.Address, tc.wantAddress) << name;
    EXPECT_EQ(got->options.Fingerprint, tc.wantFingerprint) << name;
    EXPECT_EQ(core::hex_encode(got->pin), tc.wantFingerprint) << name;
    EXPECT_EQ(got->options.ServerProtocols, tc.wantProtocols) << name;
    EXPECT_EQ(got->count, tc.wantCount) << name;
  }
}

TEST_F(CandidateTest, ExpiredDirectoryLeavesTheBuildServer) {
  Client& c = start({}, options("127.0.0.1:443", ""));
  // Moving the fake clock 48 hours on must leave the directory invalid, so only the configured
  // server remains, at any attempt number.
  clock_->Advance(std::chrono::hours(48));
  auto pin = core::hex_decode(kBuildPin);
  const Options o = options("127.0.0.1:443", "");
  auto got = c.connectionCandidate(*pin, 3, o);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count, 1u);
  EXPECT_EQ(got->options.Address, "127.0.0.1:443");
  EXPECT_EQ(core::hex_encode(got->pin), kBuildPin);
  EXPECT_TRUE(c.State().Servers.empty());
}

TEST_F(CandidateTest, SnapshotListsTheValidDirectory) {
  Client& c = start({}, options("127.0.0.1:443", ""));
  const State s = c.State();
  ASSERT_EQ(s.Servers.size(), 3u);
  EXPECT_EQ(s.Servers[0].ID, "eu-1");
}

TEST_F(CandidateTest, FatalErrorMovesOnWhenThereAreSeveralServers) {
  Client& c = start({Step{1s, core::Error::Fatal("certificate mismatch")},
                     Step{1s, core::Error::Fatal("certificate mismatch")}},
                    options("127.0.0.1:443", ""));
  ASSERT_TRUE(script_->waitExhausted());
  EXPECT_TRUE(c.Busy());
  // With more than one candidate, each fatal error moves on to the next server instead of
  // stopping. The client stays busy and its status text is checked exactly.
  EXPECT_EQ(script_->addresses().size(), 3u);
  EXPECT_EQ(c.State().Status, "Переподключение через 4 сек…");
}

}  // namespace
}  // namespace velmor::desktop
