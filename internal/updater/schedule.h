// The service's automatic update schedule: the first check 120 s after it starts, then a test
// every 60 s, and at most one check an hour, each only while automatic updates are enabled and
// the VPN is idle. A check's error goes nowhere; the next check comes an hour later.
//
// One task for the life of the service body; its checks run one at a time, and while it waits
// for an installer it does nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/engine_clock.h"
#include "core/result.h"

namespace velmor::updater {

using namespace std::chrono_literals;

inline constexpr core::Clock::duration kFirstCheckDelay = 120s;
inline constexpr core::Clock::duration kTestInterval = 60s;
inline constexpr core::Clock::duration kCheckInterval = 1h;

// What the schedule works with; Run uses the real ones.
struct ScheduleParts {
  std::shared_ptr<core::EngineClock> clock;
  std::function<bool()> enabled;
  std::function<core::Result<std::string>(const core::Context&)> check;
  // Starts the installer at a path and waits for it (or for ctx to end); a failure to start is
  // of no consequence.
  std::function<void(const core::Context&, const std::string&)> install;
};

ScheduleParts realScheduleParts();

// Runs until ctx ends. idle is the service's update idle check.
void runSchedule(const core::Context& ctx, const std::function<bool()>& idle,
                 const ScheduleParts& parts);

// The schedule with the real clock, preferences, check and installer.
void Run(const core::Context& ctx, const std::function<bool()>& idle);

}  // namespace velmor::updater
