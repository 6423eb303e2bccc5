// The engine: its public operations (Start with its checks, Stop, Busy, snapshots, actions,
// forgetting the identity, the update idle check), the connection task with its reconnect loop,
// and what it lets a server session do.
#include "desktop/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/bytes.h"
#include "core/utf8.h"
#include "desktop/connect_transport.h"
#include "desktop/session.h"
#include "dial/server_address.h"
#include "peer/transport.h"
#include "protocol/frame.h"

namespace velmor::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPinSize = 32;
constexpr std::size_t kMinDeploymentKeyBytes = 32;
constexpr std::size_t kPrivateKeyBytes = 64;
constexpr std::size_t kMaxNameBytes = 64;
// Installing an update is harmless once no tunnel packet has passed for this long.
constexpr std::int64_t kUpdateIdleAfterNs = 300'000'000'000;

// Waits between failed sessions: 2, 4, 8, 16, 30, 30... seconds.
constexpr core::Clock::duration kFirstReconnectWait = 2s;
constexpr core::Clock::duration kMaxReconnectWait = 30s;
// A session that lasted longer than this counts as a success: the backoff starts over.
constexpr core::Clock::duration kLongSession = 60s;

std::string reconnectStatus(core::Clock::duration wait) {
  char text[96];
  std::snprintf(text, sizeof text, kStatusReconnectFormat,
                static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  return text;
}

}  // namespace

Client::Client(EngineHooks hooks)
    : clock_(hooks.clock ? std::move(hooks.clock) : core::SystemEngineClock()),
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
  if (auto err = dial::ValidateServerAddress(options.Address)) return err;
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
  std::shared_ptr<peer::Transport> peers;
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

// Runs in the connection task; takes the engine lock only for the final step.
void Client::connectionTask(core::Context ctx, Options options, core::Bytes pin) {
  const core::Error err = maintain(ctx, options, pin);
  std::lock_guard lock(mu_);
  state_.Busy = false;
  state_.Connected = false;
  state_.Self.Online = false;
  if (ctx.Done())
    state_.Status = std::string(kStatusOff);
  else
    state_.Status = std::string(kStatusErrorPrefix) + err.text();
  wire_.reset();
  ctx.Cancel();  // releases whatever still waits on the task's context
}

// The reconnect loop: one session at a time, the next candidate server at every attempt, back to
// the first wait after a long session. Holds no lock except inside its short state updates.
core::Error Client::maintain(const core::Context& ctx, const Options& options, core::ByteView pin) {
  std::uint64_t attempt = 0;
  core::Clock::duration delay = kFirstReconnectWait;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const auto started = clock_->Now();
    std::size_t candidates = 1;
    core::Error err;
    if (auto candidate = connectionCandidate(pin, attempt, options)) {
      candidates = candidate->count;
      err = sessionHook_ ? sessionHook_(ctx, candidate->pin, candidate->options)
                         : session(ctx, candidate->pin, candidate->options);
    } else {
      err = candidate.error();
    }
    if (ctx.Done()) return ctx.Err();
    if (core::is_fatal(err) && candidates == 1) return err;

    const auto wait = clock_->Now() - started > kLongSession ? kFirstReconnectWait : delay;
    markReconnecting(wait);
    if (!clock_->Sleep(ctx, wait)) return ctx.Err();
    ++attempt;
    delay = std::min<core::Clock::duration>(2 * wait, kMaxReconnectWait);
  }
}

void Client::markReconnecting(core::Clock::duration wait) {
  std::lock_guard lock(mu_);
  state_.Connected = false;
  state_.Self.Online = false;
  state_.Status = reconnectStatus(wait);
  for (auto& network : state_.Networks)
    for (auto& member : network.Devices) member.Online = false;
}

core::Error Client::session(const core::Context& ctx, core::ByteView pin, const Options& options) {
  ServerSession s(*this, ctx, pin, options);
  return s.run();
}

// Any task; takes the engine lock only to read the store reference.
core::Result<Candidate> Client::connectionCandidate(core::ByteView buildPin, std::uint64_t attempt,
                                                    const Options& options) const {
  const std::shared_ptr<serverlist::Store> store = catalog();
  std::optional<serverlist::CurrentDirectory> current;
  if (store) current = store->Current(clock_->Wall());
  if (!current) return Candidate{core::Bytes(buildPin.begin(), buildPin.end()), options, 1};

  const auto& servers = current->directory.Servers;
  std::vector<serverlist::Server> list;
  const auto configured = std::find_if(servers.begin(), servers.end(),
                                       [&](const auto& s) { return s.Address == options.Address; });
  if (configured != servers.end())
    list.push_back(*configured);
  else
    list.push_back(serverlist::Server{{}, options.Address, core::hex_encode(buildPin), {}});
  // An unknown setting takes none of the others; the session then reports it.
  const auto choice = readProtocolSetting(options.Protocol);
  for (const auto& s : servers) {
    if (s.Address == options.Address || !choice) continue;
    if (!choice->only || offersCarrier(s.Protocols, *choice->only)) list.push_back(s);
  }

  const auto& chosen = list[attempt % list.size()];
  auto pin = core::hex_decode(chosen.Fingerprint);
  if (!pin) return core::Error::Wrap("server fingerprint", pin.error());
  Candidate out{std::move(*pin), options, list.size()};
  out.options.Address = chosen.Address;
  out.options.Fingerprint = chosen.Fingerprint;
  out.options.ServerProtocols = chosen.Protocols;
  return out;
}

void Client::updateState(const StateChange& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

void Client::setWire(std::shared_ptr<protocol::Wire> wire, const StateChange& change) {
  std::lock_guard lock(mu_);
  wire_ = std::move(wire);
  change(state_);
}

void Client::setTransport(std::shared_ptr<peer::Transport> transport) {
  std::lock_guard lock(mu_);
  transport_ = std::move(transport);
}

std::shared_ptr<serverlist::Store> Client::catalog() const {
  std::lock_guard lock(mu_);
  return catalog_;
}

void Client::countSent(std::uint64_t bytes) {
  lastTraffic_ = clock_->UnixNanos();
  sent_ += bytes;
}

void Client::countReceived(std::uint64_t bytes) {
  received_ += bytes;
  lastTraffic_ = clock_->UnixNanos();
}

// The session, at every login, one session at a time: the engine lock guards the in-memory
// record and is never held across file access.
core::Result<std::optional<protocol::AllocationReceipt>> Client::loadAllocation(
    const Options& options) const {
  StoredAllocation record;
  {
    std::lock_guard lock(mu_);
    record = allocation_;
  }
  if (auto err = readAllocationFile(options, record)) return err;
  return receiptFor(record, options);
}

core::Error Client::saveAllocation(const std::optional<protocol::AllocationReceipt>& receipt,
                                   const Options& options) {
  if (!receipt) return {};
  auto written = writeAllocationFile(*receipt, options);
  if (!written) return written.error();
  std::lock_guard lock(mu_);
  allocation_ = std::move(*written);
  return {};
}

void Client::acceptServerDirectory(const std::optional<protocol::ServerDirectory>& directory) {
  if (!directory) return;
  if (auto store = catalog())
    (void)store->accept(directory->Trust, clock_->Wall(), true, directory->Envelope);
}

}  // namespace velmor::desktop
