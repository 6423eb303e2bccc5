// Test helpers for the engine: a clock that only moves when told, and a server session that
// follows a script instead of talking to a server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/engine_clock.h"
#include "core/error.h"
#include "desktop/client.h"

namespace velmor::desktop::testing {

using namespace std::chrono_literals;

// A fixed "now" of the wall clock (Unix seconds).
inline constexpr std::int64_t kWallStart = 1'800'000'000;

// Waits of the engine pass at once and are recorded; time moves only by them and by Advance.
class FakeClock final : public core::EngineClock {
 public:
  core::Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return core::Clock::time_point() + elapsed_;
  }
  std::chrono::system_clock::time_point Wall() override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point(std::chrono::seconds(kWallStart)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  bool Sleep(const core::Context& ctx, core::Clock::duration d) override {
    if (ctx.Done()) return false;
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    elapsed_ += d;
    return true;
  }
  void Advance(core::Clock::duration d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  // The engine's waits so far, in whole seconds.
  std::vector<long> waitSeconds() {
    std::lock_guard lock(mu_);
    std::vector<long> out;
    for (auto d : waits_)
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }

 private:
  std::mutex mu_;
  core::Clock::duration elapsed_{};
  std::vector<core::Clock::duration> waits_;
};

// One scripted session: how long it lasts and how it ends.
struct Step {
  core::Clock::duration lasts{};
  core::Error ends;
};

// Plays the steps in order, one per attempt, and records the server each attempt was given.
// When the script runs out, the next session blocks until the engine context ends.
class ScriptedSession {
 public:
  ScriptedSession(FakeClock& clock, std::vector<Step> steps)
      : clock_(clock), steps_(steps.begin(), steps.end()) {}

  SessionFunc func() {
    return [this](const core::Context& ctx, core::ByteView pin, const Options& options) {
      return run(ctx, pin, options);
    };
  }

  // Waits until the script ran out and the engine started one more session (true), or the
  // guard of a few seconds passed (false: the engine hangs or ended).
  bool waitExhausted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return exhausted_; });
  }

  std::vector<std::string> addresses() {
    std::lock_guard lock(mu_);
    return addresses_;
  }
  std::vector<std::string> pins() {
    std::lock_guard lock(mu_);
    return pins_;
  }

 private:
  core::Error run(const core::Context& ctx, core::ByteView pin, const Options& options) {
    Step step;
    {
      std::lock_guard lock(mu_);
      addresses_.push_back(options.Address);
      pins_.push_back(core::hex_encode(pin));
      if (steps_.empty()) {
        exhausted_ = true;
        cv_.notify_all();
      } else {
        step = steps_.front();
        steps_.pop_front();
      }
    }
    if (!step.ends) {
      ctx.SleepFor(std::chrono::hours(1));
      return ctx.Err();
    }
    clock_.Advance(step.lasts);
    return step.ends;
  }

  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  bool exhausted_ = false;
  std::vector<std::string> addresses_;
  std::vector<std::string> pins_;
};

}  // namespace velmor::desktop::testing
