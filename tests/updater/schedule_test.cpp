// The schedule against a clock that jumps: each wait passes at once, and the schedule ends at a
// chosen time, so hours of schedule take no time.
#include "updater/schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "updater/errors.h"

namespace velmor::updater {
namespace {

using namespace std::chrono_literals;
using Seconds = long;

// Every Sleep returns at once and adds its duration to elapsed_; a wait that would carry elapsed_
// past end_, or one asked for after the context is done, is refused and leaves the time unchanged,
// and the runs below expect the schedule to end there.
class JumpingClock final : public core::EngineClock {
 public:
  explicit JumpingClock(core::Clock::duration end) : end_(end) {}
  core::Clock::time_point Now() override { return core::Clock::time_point() + elapsed_; }
  std::chrono::system_clock::time_point Wall() override { return {}; }
  bool Sleep(const core::Context& ctx, core::Clock::duration d) override {
    if (ctx.Done() || elapsed_ + d > end_) return false;
    elapsed_ += d;
    return true;
  }
  // Whole seconds, truncated, which is the unit every recorded time uses.
  Seconds seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
  }

 private:
  core::Clock::duration end_;
  core::Clock::duration elapsed_{};
};

// Runs the schedule for `hours` and records when it checked and when it installed.
struct ScheduleRun {
  // By default automatic updates are on, the VPN is idle, and every check finds an installer, so
  // every check is followed by an install.
  std::function<bool(Seconds)> enabled = [](Seconds) { return true; };
  std::function<bool(Seconds)> idle = [](Seconds) { return true; };
  std::function<core::Result<std::string>(Seconds)> check = [](Seconds) {
    return core::Result<std::string>("/updates/Velmor-Setup-9.9.9.run");
  };
  std::vector<Seconds> checks, installs;
  std::vector<std::string> installed;

  void go(core::Clock::duration length) {
    // Shared, because ScheduleParts holds the clock and each lambda captures it as well.
    auto clock = std::make_shared<JumpingClock>(length);
    ScheduleParts parts{clock, [&, clock] { return enabled(clock->seconds()); },
                        [&, clock](const core::Context&) {
                          // The time is recorded before check runs, and since the clock moves only
                          // in Sleep, the install that follows records the same second.
                          checks.push_back(clock->seconds());
                          return check(clock->seconds());
                        },
                        [&, clock](const core::Context&, const std::string& path) {
                          installs.push_back(clock->seconds());
                          installed.push_back(path);
                        }};
    runSchedule(
        core::Context(), [&, clock] { return idle(clock->seconds()); }, parts);
  }
};

TEST(Schedule, FirstCheckAfterTwoMinutesThenHourly) {
  ScheduleRun r;
  // Checks come at 120, 3720 and 7320; the next at 10920 would pass the 10800-second end, so the
  // run stops after three.
  r.go(3h);
  EXPECT_EQ(r.checks, (std::vector<Seconds>{120, 120 + 3600, 120 + 7200}));
  EXPECT_EQ(r.installs, r.checks);
  EXPECT_EQ(r.installed.front(), "/updates/Velmor-Setup-9.9.9.run");
}

TEST(Schedule, NothingBeforeTwoMinutes) {
  ScheduleRun r;
  r.go(119s);
  EXPECT_TRUE(r.checks.empty());
}

TEST(Schedule, WaitsForTheVPNToBeIdle) {
  ScheduleRun r;
  r.idle = [](Seconds t) { return t >= 600; };  // traffic for the first ten minutes
  r.go(1h);
  // A check at 600, after which the next one at 4200 would be past the one-hour end.
  EXPECT_EQ(r.checks, (std::vector<Seconds>{600}));
}

TEST(Schedule, IdleIsRetestedEveryMinute) {
  std::vector<Seconds> asked;
  ScheduleRun r;
  r.idle = [&](Seconds t) {
    asked.push_back(t);
    return false;
  };
  r.go(5min);
  // Idle is first asked at 120 and then every 60 seconds; 360 would be past the 300-second end.
  EXPECT_EQ(asked, (std::vector<Seconds>{120, 180, 240, 300}));
  EXPECT_TRUE(r.checks.empty());
}

TEST(Schedule, NeverWhileAutomaticUpdatesAreDisabled) {
  bool idleAsked = false;
  ScheduleRun r;
  r.enabled = [](Seconds) { return false; };
  r.idle = [&](Seconds) { return idleAsked = true; };
  r.go(3h);
  EXPECT_TRUE(r.checks.empty());
  EXPECT_FALSE(idleAsked);  // the idle test takes the service's lock: not asked for nothing
}

TEST(Schedule, EnablingLaterStartsChecking) {
  ScheduleRun r;
  // The first check comes at 7200 and the next at 10800, which equals the end, and Sleep refuses
  // only a wait that goes beyond it.
  r.enabled = [](Seconds t) { return t >= 2 * 3600; };
  r.go(3h);
  EXPECT_EQ(r.checks, (std::vector<Seconds>{7200, 10800}));
}

TEST(Schedule, TrafficDuringTheCheckCancelsTheInstallationForAnHour) {
  ScheduleRun r;
  bool checking = false;
  r.check = [&](Seconds) {
    checking = true;
    return core::Result<std::string>("/updates/x.run");
  };
  r.idle = [&](Seconds) {
    bool before = !checking;
    checking = false;
    return before;  // idle before the check, busy right after it
  };
  r.go(2h);
  // No install follows either check, and the second check is one hour after the first: 120 + 3600
  // = 3720.
  EXPECT_EQ(r.checks, (std::vector<Seconds>{120, 3720}));
  EXPECT_TRUE(r.installs.empty());
}

TEST(Schedule, DisablingDuringTheCheckCancelsTheInstallation) {
  ScheduleRun r;
  int asked = 0;
  // True only the first time it is asked; the later false answer is what must cancel the install
  // after the check.
  r.enabled = [&](Seconds) { return ++asked == 1; };
  r.go(3min);
  EXPECT_EQ(r.checks.size(), 1u);
  EXPECT_TRUE(r.installs.empty());
}

TEST(Schedule, AFailedCheckWaitsAnHour) {
  ScheduleRun r;
  r.check = [](Seconds) { return core::Result<std::string>(ErrUpdateHTTPStatus()); };
  r.go(2h);
  // A failed check is retried an hour later, 3720, and never leads to an install.
  EXPECT_EQ(r.checks, (std::vector<Seconds>{120, 3720}));
  EXPECT_TRUE(r.installs.empty());
}

TEST(Schedule, NoNewerReleaseWaitsAnHour) {
  ScheduleRun r;
  r.check = [](Seconds) { return core::Result<std::string>(ErrNoNewerRelease()); };
  // 90 minutes is 5400 seconds: checks come at 120 and 3720, and 7320 would be past the end.
  r.go(90min);
  EXPECT_EQ(r.checks, (std::vector<Seconds>{120, 3720}));
}

TEST(Schedule, EndsWithItsContext) {
  auto clock = std::make_shared<JumpingClock>(1000h);
  core::Context ctx = core::Context().WithCancel();
  int checks = 0;
  ScheduleParts parts{clock, [] { return true; },
                      [&](const core::Context&) {
                        ++checks;
                        ctx.Cancel();  // the service stops while a check runs
                        return core::Result<std::string>("/updates/x.run");
                      },
                      [](const core::Context&, const std::string&) {
                        FAIL() << "installed after the service stopped";
                      }};
  runSchedule(
      ctx, [] { return true; }, parts);
  // Exactly one check runs, and the install must never be called once the context is cancelled.
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace velmor::updater
