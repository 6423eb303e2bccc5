// Client: the engine that turns the VPN on and off. Start checks the options and launches one
// connection task, which keeps a session with the coordination server alive and reconnects
// with backoff until Stop or a fatal error. Observers read it only through State snapshots.
//
// Locks: mu_ (the engine lock) guards the fields marked below and is held only for short
// sections, never while waiting on the network. Callers that need starts and stops serialised
// (the service) hold their own lock around these calls, always taken before the engine lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/bytes.h"
#include "core/context.h"
#include "core/engine_clock.h"
#include "core/error.h"
#include "core/result.h"
#include "desktop/allocation.h"
#include "desktop/options.h"
#include "desktop/session_engine.h"
#include "desktop/state.h"
#include "protocol/records.h"
#include "protocol/wire.h"
#include "serverlist/store.h"

namespace velmor::desktop {

// The texts of Start's refusals and of the other operations.
inline constexpr std::string_view kErrBuildParameters = "В сборке отсутствуют параметры сервера";
inline constexpr std::string_view kErrNoComputerKey = "Не найден ключ компьютера";
inline constexpr std::string_view kErrComputerName = "Имя компьютера: от 1 до 64 байт";
inline constexpr std::string_view kErrAlreadyRunning = "Подключение уже работает";
inline constexpr std::string_view kErrNotConnected = "Нет соединения с сервером";
inline constexpr std::string_view kErrStillStopping = "VPN is still stopping";

// One session with the coordination server: runs until the session ends and returns why.
// pin is the chosen server's certificate fingerprint (32 bytes), options are this attempt's.
using SessionFunc = std::function<core::Error(const core::Context& ctx, core::ByteView pin,
                                              const Options& options)>;

// What the engine is built with. Empty members take the real thing.
struct EngineHooks {
  std::shared_ptr<core::EngineClock> clock;  // none: the system clocks
  SessionFunc session;                       // none: the server session of this build
};

// The server chosen for one attempt.
struct Candidate {
  core::Bytes pin;    // 32 bytes
  Options options;    // Address, Fingerprint and ServerProtocols of the chosen server
  std::size_t count;  // how many candidates there are (1 without a valid directory)
};

class Client final : public SessionEngine {
 public:
  explicit Client(EngineHooks hooks = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the connection task and waits for it.
  ~Client();

  // Checks the options and launches the connection task. Any caller.
  core::Error Start(Options options);
  // Asks the connection task to end; does not wait (poll Busy).
  void Stop();
  bool Busy() const;
  // A snapshot that shares nothing with the engine.
  desktop::State State() const;
  // Numbers the action and sends it to the server while a session is live.
  core::Error Action(protocol::Action action);
  // Clears everything the old identity was known by; refused while busy.
  core::Error ForgetIdentity();
  // Whether installing an update now would disturb nobody.
  bool UpdateIdle() const;

  // The server for attempt number `attempt`: the configured server first, then the other
  // servers of the valid signed directory in turn.
  core::Result<Candidate> connectionCandidate(core::ByteView buildPin, std::uint64_t attempt,
                                              const Options& options) const;

  // What the server session may do to the engine (SessionEngine).
  void updateState(const StateChange& change) override;
  void setWire(std::shared_ptr<protocol::Wire> wire, const StateChange& change) override;
  void setTransport(std::shared_ptr<peer::Transport> transport) override;
  std::shared_ptr<serverlist::Store> catalog() const override;
  void countSent(std::uint64_t bytes) override;
  void countReceived(std::uint64_t bytes) override;
  core::Result<std::optional<protocol::AllocationReceipt>> loadAllocation(
      const Options& options) const override;
  core::Error saveAllocation(const std::optional<protocol::AllocationReceipt>& receipt,
                             const Options& options) override;
  void acceptServerDirectory(const std::optional<protocol::ServerDirectory>& directory) override;

 private:
  // The connection task: runs maintain and records how it ended.
  void connectionTask(core::Context ctx, Options options, core::Bytes pin);
  // The reconnect loop; returns only with the error that ends the engine.
  core::Error maintain(const core::Context& ctx, const Options& options, core::ByteView pin);
  // Marks the engine as waiting `wait` before the next attempt.
  void markReconnecting(core::Clock::duration wait);
  // One server session of this build (the connection task).
  core::Error session(const core::Context& ctx, core::ByteView pin, const Options& options);

  const std::shared_ptr<core::EngineClock> clock_;
  const SessionFunc sessionHook_;

  mutable std::mutex mu_;                       // the engine lock
  desktop::State state_;                        // guarded by mu_
  std::shared_ptr<serverlist::Store> catalog_;  // guarded by mu_; opened by Start
  std::optional<core::Context> taskContext_;    // guarded by mu_; set by Start, cancel = Stop
  std::shared_ptr<protocol::Wire> wire_;        // guarded by mu_; only while authenticated
  std::shared_ptr<peer::Transport> transport_;  // guarded by mu_; only while authenticated
  StoredAllocation allocation_;                 // guarded by mu_
  std::jthread task_;                           // guarded by mu_; the connection task

  std::atomic<std::int64_t> lastTraffic_{0};  // Unix ns of the last tunnel packet
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> seq_{0};  // last action sequence number; never reset
};

}  // namespace velmor::desktop
