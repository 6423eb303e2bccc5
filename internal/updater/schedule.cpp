/*
 * Drives the periodic update checks: each wake-up decides whether a check is due, and an installer
 * that a check finds is started only if updates are still enabled and the service is still idle
 * afterwards.
 */
#include "updater/schedule.h"

#include "updater/check.h"
#include "updater/enabled.h"
#include "updater/start_installer.h"

namespace velmor::updater {

ScheduleParts realScheduleParts() {
  return ScheduleParts{
      core::SystemEngineClock(),
      [] { return enabled(); },
      [](const core::Context& ctx) { return checkConfigured(ctx); },
      [](const core::Context& ctx, const std::string& path) {
        (void)runInstaller(ctx, path, kAutoUpdateArguments);
      },
  };
}

void runSchedule(const core::Context& ctx, const std::function<bool()>& idle,
                 const ScheduleParts& parts) {
  core::EngineClock& clock = *parts.clock;
  core::Clock::time_point due = clock.Now() + kFirstCheckDelay;
  // The first wake-up comes after 120 s and every later one after 60 s; Sleep returning false, as
  // when ctx ends, stops the loop.
  for (auto wait = kFirstCheckDelay; clock.Sleep(ctx, wait); wait = kTestInterval) {
    if (!parts.enabled() || !idle() || clock.Now() < due) continue;
    auto path = parts.check(ctx);
    // The VPN may have come to life while the check ran; an installation would cut it off.
    if (path && !ctx.Done() && parts.enabled() && idle()) parts.install(ctx, *path);
    // due moves forward after every check, whether it found an installer or failed, so a failure
    // is retried an hour later.
    due = clock.Now() + kCheckInterval;
  }
}

void Run(const core::Context& ctx, const std::function<bool()>& idle) {
  runSchedule(ctx, idle, realScheduleParts());
}

}  // namespace velmor::updater
