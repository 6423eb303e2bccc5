// A coordinator on a loopback TCP port over a database in a temporary folder, and the fixture
// that starts (and restarts) it.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "store_choice.h"
#include "test_client.h"

namespace velmor::coordinator::testing {

inline const std::string kDeploymentKey(64, 'a');

// The server's side of one connection, which a test can choke: while choked it has no room to
// write and a write waits (until unchoked or its deadline), as for a device that stopped reading
// with every buffer on the way full. A room limit makes it report room only for writes that
// small, as a connection with a small send buffer does.
class ChokableConn : public core::Conn {
 public:
  explicit ChokableConn(std::unique_ptr<core::Conn> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> choked{false};
  std::atomic<std::size_t> room_limit{0};  // 0: none

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  core::Result<std::size_t> Write(core::ByteView buf) override {
    while (choked) {
      auto d = write_deadline_.load();
      if (d != core::Clock::time_point{} && core::Clock::now() >= d)
        return core::ErrDeadlineExceeded();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return inner_->Write(buf);
  }
  core::Error Close() override { return inner_->Close(); }
  core::Error SetReadDeadline(core::Clock::time_point t) override {
    return inner_->SetReadDeadline(t);
  }
  core::Error SetWriteDeadline(core::Clock::time_point t) override {
    write_deadline_ = t;
    return inner_->SetWriteDeadline(t);
  }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  int ReadinessFd() override { return inner_->ReadinessFd(); }
  bool HasRoomToWrite(std::size_t bytes) override {
    std::size_t limit = room_limit;
    return !choked && (limit == 0 || bytes <= limit) && inner_->HasRoomToWrite(bytes);
  }

 private:
  std::unique_ptr<core::Conn> inner_;
  std::atomic<core::Clock::time_point> write_deadline_{};
};

// A coordinator on a loopback TCP port over a store of its own; it can be restarted over the
// same store.
class Server {
 public:
  explicit Server(const StoreConfig& store_config, CoordinatorSettings settings) {
    settings.session.deployment_key = kDeploymentKey;
    if (settings.receipt_key.empty()) settings.receipt_key = receipt_key();
    auto store = Store::Open(store_config);
    EXPECT_TRUE(store) << store.error().text();
    coordinator_ = std::make_unique<Coordinator>(std::move(settings), std::move(*store));
    listener_ = std::move(*core::TcpListener::Listen("127.0.0.1:0"));
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept(stop_);
        if (!conn) return;
        auto chokable = std::make_unique<ChokableConn>(std::move(*conn));
        {
          std::lock_guard lock(mu_);
          accepted_.push_back(chokable.get());
        }
        coordinator_->Accept(std::move(chokable), "127.0.0.1");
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
  // Chokes the server's side of the n-th connection accepted (from 0); it must still be open.
  void Choke(std::size_t n, bool choked) {
    std::lock_guard lock(mu_);
    accepted_.at(n)->choked = choked;
  }
  void LimitRoom(std::size_t n, std::size_t bytes) {
    std::lock_guard lock(mu_);
    accepted_.at(n)->room_limit = bytes;
  }

  static const core::Bytes& receipt_key() {
    static const core::Bytes key = core::ed25519_generate_key().value();
    return key;
  }

 private:
  core::Context stop_ = core::Context().WithCancel();
  std::unique_ptr<Coordinator> coordinator_;
  std::unique_ptr<core::TcpListener> listener_;
  std::mutex mu_;
  std::vector<ChokableConn*> accepted_;  // owned by their sessions
  std::thread accept_;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-coord-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    settings_.logins_per_minute_per_source = 1000;
    if (auto missing = StoreMissing(); !missing.empty()) GTEST_SKIP() << missing;
    auto config = TestStoreConfig(dir_);
    ASSERT_TRUE(config) << config.error().text();
    store_config_ = *config;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  Server& start() {
    server_.reset();
    server_ = std::make_unique<Server>(store_config_, settings_);
    return *server_;
  }
  Login login(std::string name = "pc") {
    Login l;
    l.name = std::move(name);
    l.deployment_key = kDeploymentKey;
    return l;
  }

  std::string dir_;
  StoreConfig store_config_;
  CoordinatorSettings settings_;
  std::unique_ptr<Server> server_;
};

using LoginTest = CoordinatorTest;
using SessionTest = CoordinatorTest;

}  // namespace velmor::coordinator::testing
