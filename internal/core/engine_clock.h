// The engine's view of time: the monotonic clock that measures sessions, the wall clock that
// stamps traffic and checks the server directory, and the wait between reconnect attempts.
// Tests give the engine a clock of their own so that a minute of backoff takes no time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/context.h"

namespace velmor::core {

class EngineClock {
 public:
  virtual ~EngineClock() = default;

  virtual Clock::time_point Now() = 0;
  virtual std::chrono::system_clock::time_point Wall() = 0;
  // Waits d or until ctx ends; true when the whole wait passed.
  virtual bool Sleep(const Context& ctx, Clock::duration d) = 0;

  std::int64_t UnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Wall().time_since_epoch()).count();
  }
};

// The real clocks.
class SystemClock final : public EngineClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  std::chrono::system_clock::time_point Wall() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Clock::duration d) override { return ctx.SleepFor(d); }
};

inline std::shared_ptr<EngineClock> SystemEngineClock() { return std::make_shared<SystemClock>(); }

}  // namespace velmor::core
