// The engine's public operations: Start with its checks, Stop, Busy, snapshots, actions,
// forgetting the identity and the update idle check.
#include "desktop/client.h"

#include <utility>

#include "core/bytes.h"
#include "core/utf8.h"
#include "desktop/server_address.h"
#include "desktop/transport.h"
#include "protocol/frame.h"

namespace velmor::desktop {
namespace {

constexpr std::size_t kPinSize = 32;
constexpr std::size_t kMinDeploymentKeyBytes = 32;
constexpr std::size_t kPrivateKeyBytes = 64;
constexpr std::size_t kMaxNameBytes = 64;
// Installing an update is harmless once no tunnel packet has passed for this long.
constexpr std::int64_t kUpdateIdleAfterNs = 300'000'000'000;

}  // namespace

Client::Client(EngineHooks hooks)
    : clock_(hooks.clock ? std::move(hooks.clock) : SystemEngineClock()),
      sessionHook_(std::move(hooks.session)) {}

Client::~Client() {
  Stop();
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

core::Error Client::Start(Options options) {
  options.catalogNamespace = directoryNamespace(options);
  options.Address = std::string(core::TrimSpace(options.Address));
  if (auto err = ValidateServerAddress(options.Address)) return err;
  auto pin = core::hex_decode(options.Fingerprint);
  if (!pin || pin->size() != kPinSize || options.Key.size() < kMinDeploymentKeyBytes)
    return core::Error::New(std::string(kErrBuildParameters));
  if (options.PrivateKey.size() != kPrivateKeyBytes)
    return core::Error::New(std::string(kErrNoComputerKey));
  if (options.Name.empty() || options.Name.size() > kMaxNameBytes)
    return core::Error::New(std::string(kErrComputerName));

  std::lock_guard lock(mu_);
  if (state_.Busy) return core::Error::New(std::string(kErrAlreadyRunning));
  auto store = serverlist::OpenStore(options.DirectoryPath, options.catalogNamespace);
  if (!store) return core::Error::Wrap("server directory", store.error());
  catalog_ = std::move(*store);
  // Not busy means the previous task has left its last locked section; it only returns now.
  if (task_.joinable()) task_.join();
  const core::Context ctx = core::Context().WithCancel();
  taskContext_ = ctx;
  state_.Busy = true;
  lastTraffic_ = clock_->UnixNanos();
  state_.Status = std::string(kStatusConnecting);
  sent_ = 0;
  received_ = 0;
  task_ = std::jthread([this, ctx, options = std::move(options), pin = std::move(*pin)]() mutable {
    connectionTask(ctx, std::move(options), std::move(pin));
  });
  return {};
}

void Client::Stop() {
  std::lock_guard lock(mu_);
  if (taskContext_) taskContext_->Cancel();
}

bool Client::Busy() const {
  std::lock_guard lock(mu_);
  return state_.Busy;
}

desktop::State Client::State() const {
  desktop::State snapshot;
  std::shared_ptr<serverlist::Store> catalog;
  std::shared_ptr<transport> peers;
  {
    std::lock_guard lock(mu_);
    snapshot = state_;  // the copy owns its network and member lists
    catalog = catalog_;
    peers = transport_;
  }
  if (catalog) {
    if (auto current = catalog->Current(clock_->Wall()))
      snapshot.Servers = std::move(current->directory.Servers);
  }
  if (peers) {
    const auto counts = peers->counts();
    snapshot.DirectPeers = counts.direct;
    snapshot.SecurePeers = counts.total;
    if (snapshot.Connected) peers->annotate(snapshot.Networks);
  }
  snapshot.Sent = sent_.load();
  snapshot.Received = received_.load();
  return snapshot;
}

core::Error Client::Action(protocol::Action action) {
  std::shared_ptr<protocol::Wire> wire;
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    wire = wire_;
    connected = state_.Connected;
  }
  if (!wire || !connected) return core::Error::New(std::string(kErrNotConnected));
  action.Seq = ++seq_;
  return wire->JSON(protocol::kFrameAction, action);
}

core::Error Client::ForgetIdentity() {
  std::lock_guard lock(mu_);
  if (state_.Busy) return core::Error::New(std::string(kErrStillStopping));
  state_ = desktop::State{};
  state_.Status = std::string(kStatusOff);
  sent_ = 0;
  received_ = 0;
  return {};
}

bool Client::UpdateIdle() const {
  if (!Busy()) return true;
  const std::int64_t last = lastTraffic_.load();
  if (last == 0) return false;
  return clock_->UnixNanos() - last >= kUpdateIdleAfterNs;
}

void Client::updateState(const std::function<void(desktop::State&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

}  // namespace velmor::desktop
