// Remote: the control interface's client. The desktop window (and velmorctl) drive the service
// through it with the engine's own operations (Start, Stop, Action, State) plus NewIP. It keeps
// a cached State, refreshed by the Poll task, and nothing else: no connection and no token live
// between calls.
//
// Locks: mu_ guards epoch_ and state_ only and is never held during a call to the service. The
// poller, the window's tasks and the stop tasks may call at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/control_records.h"
#include "agent/remote_endpoint.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "desktop/options.h"
#include "desktop/state.h"
#include "protocol/records.h"

namespace velmor::agent {

// One call may take this long in all, dialing and reading included.
inline constexpr std::chrono::seconds kControlCallLimit{40};
// A response body is read through this limit.
inline constexpr std::size_t kMaxResponseBytes = 16u << 20;
// The poller asks for the state this long after each answer.
inline constexpr std::chrono::milliseconds kPollInterval{300};

// "service access denied": the service answered with a status other than 200.
const core::Error& ErrServiceAccessDenied();

// What one call gives: the decoded response (empty when the call failed before decoding one) and
// the error, which for a decoded response carries exactly its Error text.
struct ControlResult {
  Response answer;
  core::Error error;
};

class Remote {
 public:
  // Where the endpoint file is; asked at every call.
  using EndpointPath = std::function<std::string()>;

  explicit Remote(EndpointPath endpointPath = endpointFilePath);
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  // Waits for the stop tasks still running.
  ~Remote();

  // One independent call: read the endpoint file, check it, post the request, decode the answer.
  ControlResult exchangeContext(const core::Context& ctx, const Request& req) const;

  // The polling task: until ctx ends, asks for the state every 300 ms and caches it (or a state
  // holding only the error text in Status). An answer to a poll that began before a successful
  // NewIP is dropped and the poll repeated at once. Runs on the caller's task.
  void Poll(const core::Context& ctx);

  // The cached state; never calls the service.
  desktop::State State() const;
  // The cached state without a copy: the same object until the next answer replaces it, so a
  // caller that polls often (the window, every 250 ms) sees at once whether anything arrived.
  std::shared_ptr<const desktop::State> Snapshot() const;
  // The cached state when the service gave it; none while the cache only stands in for an
  // answer (none received yet, or the last call for one failed). What the service kept from
  // before, such as its last notice, is told apart from what changes afterwards only here.
  std::shared_ptr<const desktop::State> Answered() const;

  // Asks the service to start the engine from its own preferences (the options are not used);
  // the cache becomes the answer's state (an empty state when the call failed).
  core::Error Start(const desktop::Options& options);
  // Asks the service to stop, from a task of its own; returns at once. The poller shows the
  // effect.
  void Stop();
  // Hands a server command to the service's engine. The cache is not touched.
  core::Error Action(const protocol::Action& action);
  // Asks the service for a new identity; on success the cache becomes the answer's state and
  // polls already under way are dropped.
  core::Error NewIP();

 private:
  ControlResult call(std::string_view op, const protocol::Action& action = {}) const;

  EndpointPath endpointPath_;
  mutable std::mutex mu_;
  std::uint64_t epoch_ = 0;  // guarded by mu_: grows with every successful NewIP
  std::shared_ptr<const desktop::State> state_;  // guarded by mu_; never null
  bool answered_ = false;                        // guarded by mu_: state_ came from the service
  core::TaskGroup stops_;                        // last member: waited for before the rest goes
};

// The request of an operation: Op, an all-empty Preferences and the action.
Request controlRequest(std::string_view op, const protocol::Action& action = {});

}  // namespace velmor::agent
