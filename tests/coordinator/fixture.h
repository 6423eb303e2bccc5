// A coordinator on a loopback TCP port over a database in a temporary folder, and the fixture
// that starts (and restarts) it.
#pragma once

#include <filesystem>
#include <thread>

#include "test_client.h"

namespace velmor::coordinator::testing {

inline const std::string kDeploymentKey(64, 'a');

// A coordinator on a loopback TCP port with its database in a temporary folder; it can be
// restarted over the same database.
class Server {
 public:
  explicit Server(std::string dir, CoordinatorSettings settings) : dir_(std::move(dir)) {
    settings.session.deployment_key = kDeploymentKey;
    if (settings.receipt_key.empty()) settings.receipt_key = receipt_key();
    auto store = Store::Open(dir_ + "/coordinator.db");
    EXPECT_TRUE(store) << store.error().text();
    coordinator_ = std::make_unique<Coordinator>(std::move(settings), std::move(*store));
    listener_ = std::move(*core::TcpListener::Listen("127.0.0.1:0"));
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept(stop_);
        if (!conn) return;
        coordinator_->Accept(std::move(*conn), "127.0.0.1");
      }
    });
  }
  ~Server() {
    stop_.Cancel();
    accept_.join();
    coordinator_->Stop();
  }

  std::string address() const { return listener_->Address(); }
  Coordinator& coordinator() { return *coordinator_; }

  static const core::Bytes& receipt_key() {
    static const core::Bytes key = core::ed25519_generate_key().value();
    return key;
  }

 private:
  std::string dir_;
  core::Context stop_ = core::Context().WithCancel();
  std::unique_ptr<Coordinator> coordinator_;
  std::unique_ptr<core::TcpListener> listener_;
  std::thread accept_;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-coord-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    settings_.logins_per_minute_per_source = 1000;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  Server& start() {
    server_.reset();
    server_ = std::make_unique<Server>(dir_, settings_);
    return *server_;
  }
  Login login(std::string name = "pc") {
    Login l;
    l.name = std::move(name);
    l.deployment_key = kDeploymentKey;
    return l;
  }

  std::string dir_;
  CoordinatorSettings settings_;
  std::unique_ptr<Server> server_;
};

using LoginTest = CoordinatorTest;
using SessionTest = CoordinatorTest;

}  // namespace velmor::coordinator::testing
