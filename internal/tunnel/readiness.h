// Readiness: an adapter that is still coming up is not a failure of the session. Errors that a
// later attempt may cure carry the readiness kind, so that the session reconnects later instead
// of ending the engine; every other adapter error is final.
#pragma once

#include <algorithm>
#include <chrono>

#include "core/context.h"
#include "core/result.h"

namespace velmor::tunnel {

inline constexpr std::chrono::milliseconds kReadyPollInterval{100};

// The same text and cause, marked as "not ready yet".
core::Error readinessError(const core::Error& cause);

// True when the error chain holds a system error that means "the object is not there yet": no
// such file, no such device, no such device or address. The Windows form's system errors carry
// ENOENT for exactly the codes that mean so there (windowsStatus in adapter_steps_windows.h).
bool isPending(const core::Error& e);

// Marks e as not ready when it is pending; returns it unchanged otherwise.
core::Error readinessWhenPending(const core::Error& e);

namespace detail {
inline core::Error errorOf(const core::Error& e) { return e; }
template <class T>
core::Error errorOf(const core::Result<T>& r) {
  return r.error();
}
}  // namespace detail

// Runs check every 100 ms until it succeeds, fails with an error that is not a readiness error,
// the limit passes (the last readiness error is returned and keeps its kind) or ctx ends (its
// error). check returns core::Error or core::Result<T>; runs in the caller's task.
template <class Check>
auto waitForReady(const core::Context& ctx, core::Clock::duration limit, Check check)
    -> decltype(check()) {
  const auto deadline = core::Clock::now() + limit;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto result = check();
    core::Error err = detail::errorOf(result);
    if (!err || !core::is_readiness(err)) return result;
    auto now = core::Clock::now();
    if (now >= deadline) return result;
    auto wake = std::min<core::Clock::time_point>(now + kReadyPollInterval, deadline);
    if (!ctx.SleepUntil(wake)) return ctx.Err();
    if (core::Clock::now() >= deadline) return result;
  }
}

}  // namespace velmor::tunnel
