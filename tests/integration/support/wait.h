// Waiting for something another process does. The guards are generous hang guards, never
// timing assertions: a healthy system is polled far inside them.
#pragma once

#include <chrono>
#include <thread>

namespace velmor::integration {

using namespace std::chrono_literals;

inline constexpr auto kPollInterval = 100ms;

// Polls done() until it is true or guard has passed; returns its last answer.
template <class F>
bool waitUntil(std::chrono::milliseconds guard, F&& done) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace velmor::integration
