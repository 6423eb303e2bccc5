// The receive side's memory of counters already accepted from a peer: the highest one and a
// bit for each of the 63 below it. Not synchronised; the owning channel's lock guards it.
#pragma once

#include <cstdint>

namespace velmor::secure {

inline constexpr std::uint64_t kReplayWindowCounters = 64;

class ReplayWindow {
 public:
  // Whether counter c may still be accepted. Runs before any decryption, so it must not change
  // anything: a forged packet must leave the window as it was.
  bool Admits(std::uint64_t c) const {
    if (c == 0) return false;
    if (c > high_) return true;
    std::uint64_t below = high_ - c;
    return below < kReplayWindowCounters && (seen_ >> below & 1) == 0;
  }

  // Records c as accepted; only after c passed Admits and its packet authenticated.
  void Accept(std::uint64_t c) {
    if (c > high_) {
      std::uint64_t shift = c - high_;
      seen_ = shift >= kReplayWindowCounters ? 0 : seen_ << shift;
      high_ = c;
    }
    seen_ |= std::uint64_t{1} << (high_ - c);
  }

  std::uint64_t high() const { return high_; }
  std::uint64_t seen() const { return seen_; }  // bit i: counter high - i was accepted

 private:
  std::uint64_t high_ = 0;
  std::uint64_t seen_ = 0;
};

}  // namespace velmor::secure
