// Context: a cancellation source with an optional deadline and callbacks run on cancellation
// (to close a socket that a blocked task is reading). Children are cancelled with their parent.
// Copies share one state; a default-built Context is never cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace velmor::core {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct State;

  // Removes its callback on destruction (unless the callback already ran). When the callback is
  // running on another thread at that moment, the destruction waits until it has returned, as
  // std::stop_callback's does, so that the owner may then destroy whatever the callback touches.
  class Callback {
   public:
    Callback() = default;
    Callback(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Callback(Callback&& o) noexcept;
    Callback& operator=(Callback&& o) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();
    void release();

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Context();  // the background context: never done
  static Context Background() { return Context(); }

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Cancels this context and its children with "context canceled".
  void Cancel() const;

  bool Done() const;
  // Empty while not done; ErrCancelled() or ErrContextDeadline() after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context is done (at once when it already is).
  [[nodiscard]] Callback OnCancel(std::function<void()> fn) const;

  // Waits until d has passed (true) or the context is done (false).
  bool SleepFor(Clock::duration d) const;
  bool SleepUntil(Clock::time_point t) const;
  // Waits until the context is done; on the background context, for ever.
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velmor::core
