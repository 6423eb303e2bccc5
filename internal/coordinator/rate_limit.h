// Counts events per key in a sliding one-minute window (login attempts per source address,
// commands per device). Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "core/context.h"

namespace velmor::coordinator {

class RateLimiter {
 public:
  RateLimiter(int per_window, core::Clock::duration window = std::chrono::minutes(1))
      : limit_(per_window), window_(window) {}

  // Records one event for key; false when the key is over its limit (the event still counts
  // toward nothing then).
  bool Allow(const std::string& key, core::Clock::time_point now = core::Clock::now()) {
    std::lock_guard lock(mu_);
    if (++calls_ % 1024 == 0) prune(now);
    auto& times = events_[key];
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    if (static_cast<int>(times.size()) >= limit_) return false;
    times.push_back(now);
    return true;
  }

 private:
  void prune(core::Clock::time_point now) {
    for (auto it = events_.begin(); it != events_.end();) {
      if (it->second.empty() || now - it->second.back() >= window_)
        it = events_.erase(it);
      else
        ++it;
    }
  }

  std::mutex mu_;
  int limit_;
  core::Clock::duration window_;
  std::uint64_t calls_ = 0;
  std::map<std::string, std::deque<core::Clock::time_point>> events_;
};

}  // namespace velmor::coordinator
