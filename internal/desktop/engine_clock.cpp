/*
 * Implements EngineClock with real time: a monotonic clock for durations, wall time for dates, and
 * sleeps that end with the context.
 */
#include "desktop/engine_clock.h"

namespace velmor::desktop {
namespace {

class systemClock final : public EngineClock {
 public:
  core::Clock::time_point Now() override { return core::Clock::now(); }
  std::chrono::system_clock::time_point Wall() override { return std::chrono::system_clock::now(); }
  // Returns ctx.SleepFor's result; maintain treats false as the context ending.
  bool Sleep(const core::Context& ctx, core::Clock::duration d) override { return ctx.SleepFor(d); }
};

}  // namespace

std::shared_ptr<EngineClock> SystemEngineClock() { return std::make_shared<systemClock>(); }

}  // namespace velmor::desktop
