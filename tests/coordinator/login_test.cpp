#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "coordinator/addresses.h"
#include "fixture.h"
#include "protocol/refusal.h"

namespace velmor::coordinator::testing {
namespace {

using protocol::Refusal;
using protocol::RefusalText;

TEST_F(LoginTest, AcceptedDeviceGetsItsIdentityAddressAndOverview) {
  auto& server = start();
  Login l = login("laptop");
  Client c = Connect(server.address(), l);
  ASSERT_EQ(c.refusal, "");
  core::Bytes pub(l.key.begin() + 32, l.key.end());
  EXPECT_EQ(c.info.ID, core::hex_encode(core::sha256(pub)));
  EXPECT_EQ(c.info.Name, "laptop");
  EXPECT_TRUE(IsVirtualAddress(c.info.IP)) << c.info.IP;
  EXPECT_TRUE(c.info.Online);
  ASSERT_TRUE(c.info.Secure);
  EXPECT_TRUE(c.info.Secure->Verify(c.info.ID));
  EXPECT_EQ(c.info.Discovery.size(), 32u);
  ASSERT_TRUE(c.info.Allocation);
  EXPECT_EQ(c.info.Allocation->Signature.size(), 64u);
  auto overview = c.ExpectJSON<protocol::Overview>(protocol::kFrameOverview);
  EXPECT_EQ(overview.Self.ID, c.info.ID);
  EXPECT_TRUE(overview.Networks.empty());
}

TEST_F(LoginTest, RefusesWithTheCatalogueTexts) {
  auto& server = start();
  struct Case {
    std::string what;
    std::function<void(Login&)> spoil;
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"wrong deployment key", [](Login& l) { l.deployment_key = std::string(64, 'b'); },
       RefusalText(Refusal::wrongBuild)},
      {"empty name", [](Login& l) { l.name = ""; }, RefusalText(Refusal::badDevice)},
      {"name of 65 bytes", [](Login& l) { l.name = std::string(65, 'n'); },
       RefusalText(Refusal::badDevice)},
      {"short public key", [](Login& l) { l.public_key = core::Bytes(31, 1); },
       RefusalText(Refusal::badDevice)},
      {"announcement of another key", [](Login& l) { l.foreign_hello = true; },
       RefusalText(Refusal::badDevice)},
      {"bad challenge signature", [](Login& l) { l.bad_signature = true; },
       RefusalText(Refusal::badSignature)},
  };
  for (auto& c : cases) {
    Login l = login();
    c.spoil(l);
    Client client = Connect(server.address(), l);
    EXPECT_EQ(client.refusal, c.refusal) << c.what;
  }
  Login max = login(std::string(64, 'n'));
  EXPECT_EQ(Connect(server.address(), max).refusal, "") << "64 bytes is still a valid name";
}

TEST_F(LoginTest, LiveDuplicateRefusedSilentOneReplaced) {
  settings_.session.duplicate_grace = 2s;
  auto& server = start();
  Login l = login();
  Client first = Connect(server.address(), l);
  ASSERT_EQ(first.refusal, "");
  // Heard from just now, so that a slow second login still finds it within the grace.
  ASSERT_FALSE(first.wire->Send(protocol::kFrameKeepalive, {}));
  EXPECT_EQ(Connect(server.address(), l).refusal, RefusalText(Refusal::deviceConnected));
  std::this_thread::sleep_for(2500ms);  // the first session falls silent past the grace
  Client second = Connect(server.address(), l);
  EXPECT_EQ(second.refusal, "");
  // The replaced session is closed by the server.
  first.wire->conn().SetReadDeadline(core::Clock::now() + 5s);
  for (;;) {
    auto f = first.wire->ReadFrame();
    if (!f) break;
  }
}

// A client that stops part-way through the login is hung up on, whichever step it stalls at;
// a stalled client must never hold a session (and its place in the server's count) forever.
TEST_F(LoginTest, EveryLoginStepHasADeadline) {
  settings_.session.login_step_timeout = 1s;
  auto& server = start();
  Login l = login();
  for (bool send_request : {false, true}) {
    auto conn = core::DialTcp(core::Context().WithTimeout(5s), server.address());
    ASSERT_TRUE(conn) << conn.error().text();
    protocol::Wire wire(std::move(*conn));
    if (send_request) {
      protocol::ConnectRequest req;
      req.Name = "stalls";
      req.Key = kDeploymentKey;
      req.PublicKey = core::Bytes(l.key.begin() + 32, l.key.end());
      auto session = secure::Session::New(l.key).value();
      req.Secure = session.Hello();
      ASSERT_FALSE(wire.JSON(protocol::kFrameConnectRequest, req));
      wire.conn().SetReadDeadline(core::Clock::now() + 5s);
      auto challenge = wire.ReadFrame();
      ASSERT_TRUE(challenge) << challenge.error().text();
      EXPECT_EQ(challenge->type, protocol::kFrameChallenge);
    }
    // The signature never comes (or not even the request): the server closes the stream.
    wire.conn().SetReadDeadline(core::Clock::now() + 10s);
    auto next = wire.ReadFrame();
    ASSERT_FALSE(next) << "step " << send_request;
    EXPECT_TRUE(core::is_eof(next.error())) << next.error().text();
  }
  for (int i = 0; i < 100 && server.coordinator().Sessions() > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.coordinator().Sessions(), 0u);
}

// The operator's log: one line per login, refusal and end, and a device name (the client's own
// text) can never start a line of its own.
TEST_F(LoginTest, OperatorLogShowsLoginsRefusalsAndEndsOneLineEach) {
  std::mutex mu;
  std::vector<std::string> lines;
  settings_.log = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  auto& server = start();
  Login wrong = login();
  wrong.deployment_key = std::string(64, 'b');
  EXPECT_EQ(Connect(server.address(), wrong).refusal, RefusalText(Refusal::wrongBuild));
  Client evil = Connect(server.address(), login("evil\ndevice 0000 online"));
  ASSERT_EQ(evil.refusal, "");
  evil.wire->Close();
  auto logged = [&](const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 250 && !logged(" offline: "); ++i) std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "login from 127.0.0.1 refused: " + RefusalText(Refusal::wrongBuild));
  std::string id = evil.info.ID.substr(0, 16);
  EXPECT_EQ(lines[1], "device " + id + " \"evil\\ndevice 0000 online\" online as " + evil.info.IP +
                          " from 127.0.0.1");
  EXPECT_EQ(lines[2].rfind("device " + id + " offline: ", 0), 0u) << lines[2];
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

TEST_F(LoginTest, ReceiptBringsTheAddressBackAcrossARestart) {
  start();
  Login l = login();
  Client first = Connect(server_->address(), l);
  ASSERT_TRUE(first.info.Allocation);
  first.wire->Close();
  Login other = login("other");
  Client second = Connect(server_->address(), other);
  second.wire->Close();

  start();  // a new server process over the same database
  l.receipt = first.info.Allocation;
  Client back = Connect(server_->address(), l);
  ASSERT_EQ(back.refusal, "");
  EXPECT_EQ(back.info.IP, first.info.IP);

  // Another device presenting that receipt gets an address of its own.
  Login thief = login("thief");
  thief.receipt = first.info.Allocation;
  Client stolen = Connect(server_->address(), thief);
  ASSERT_EQ(stolen.refusal, "");
  EXPECT_NE(stolen.info.IP, first.info.IP);
  EXPECT_NE(stolen.info.IP, second.info.IP);

  // The same device without its receipt gets a fresh address too.
  back.wire->Close();
  for (auto f = back.wire->ReadFrame(); f; f = back.wire->ReadFrame()) {
  }
  l.receipt.reset();
  // The server notices the closed session soon; until then it is still a live duplicate.
  Client forgetful = Connect(server_->address(), l);
  for (int i = 0; i < 50 && forgetful.refusal == RefusalText(Refusal::deviceConnected); ++i) {
    std::this_thread::sleep_for(100ms);
    forgetful = Connect(server_->address(), l);
  }
  ASSERT_EQ(forgetful.refusal, "");
  EXPECT_NE(forgetful.info.IP, first.info.IP);
}

TEST_F(LoginTest, ExhaustedPoolAndTooManyAttempts) {
  settings_.session.pool.last = settings_.session.pool.first;  // one address
  settings_.logins_per_minute_per_source = 3;
  auto& server = start();
  Client a = Connect(server.address(), login("a"));
  ASSERT_EQ(a.refusal, "");
  EXPECT_EQ(Connect(server.address(), login("b")).refusal, RefusalText(Refusal::noAddresses));
  EXPECT_EQ(Connect(server.address(), login("c")).refusal, RefusalText(Refusal::noAddresses));
  EXPECT_EQ(Connect(server.address(), login("d")).refusal, RefusalText(Refusal::tooManyAttempts));
}

TEST_F(LoginTest, OverloadedServerSaysBusy) {
  settings_.session.max_sessions = 1;
  auto& server = start();
  Client a = Connect(server.address(), login("a"));
  ASSERT_EQ(a.refusal, "");
  EXPECT_EQ(Connect(server.address(), login("b")).refusal, RefusalText(Refusal::serverBusy));
}

}  // namespace
}  // namespace velmor::coordinator::testing
