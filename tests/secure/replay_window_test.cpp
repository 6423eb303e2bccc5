/*
 * Drives ReplayWindow directly: Admits says whether a counter may still be used, and Accept
 * records it. The window keeps the highest accepted counter as high, plus a 64-bit mask seen in
 * which bit k stands for high - k, so it covers high - 63 through high. Counter 0 is refused even
 * by a fresh window.
 */
#include "secure/replay_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmor::secure {
namespace {

// Accepts `accepted` in order (each must be admitted), then asks about every probe.
TEST(ReplayWindow, TableOfCases) {
  struct Probe {
    std::uint64_t counter;
    bool admitted;
  };
  struct Case {
    std::string name;
    std::vector<std::uint64_t> accepted;
    std::vector<Probe> probes;
  };
  const std::uint64_t kMax = UINT64_MAX;
  // In "jump clears", 500 - 436 = 64 puts 436 just outside the window and 437 just inside. A jump
  // of 64 drops counter 1, while a jump of 63 keeps it as bit 63, and both cases refuse it.
  std::vector<Case> cases{
      {"fresh window", {}, {{0, false}, {1, true}, {kMax, true}}},
      {"in order", {1, 2, 3}, {{1, false}, {3, false}, {4, true}}},
      {"63 below high", {100}, {{37, true}, {36, false}, {99, true}, {100, false}}},
      {"jump clears", {5, 500}, {{6, false}, {5, false}, {436, false}, {437, true}, {499, true}}},
      {"jump of exactly 64", {1, 65}, {{1, false}, {2, true}}},
      {"jump of 63 keeps the old bit", {1, 64}, {{1, false}, {2, true}}},
      {"out of order within window", {10, 8, 9}, {{8, false}, {9, false}, {7, true}}},
      {"largest counter", {kMax}, {{kMax, false}, {kMax - 63, true}, {kMax - 64, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (auto n : c.accepted) {
      // Admits is asserted before each Accept, so every case only accepts counters the window
      // would admit.
      ASSERT_TRUE(w.Admits(n)) << c.name << " accepting " << n;
      w.Accept(n);
    }
    for (const auto& p : c.probes)
      EXPECT_EQ(w.Admits(p.counter), p.admitted) << c.name << " probing " << p.counter;
  }
}

TEST(ReplayWindow, BitsCountDownFromHigh) {
  ReplayWindow w;
  w.Accept(100);
  w.Accept(37);
  EXPECT_EQ(w.high(), 100u);
  // Bit 0 is high (100), and bit 63 is 100 - 63 = 37.
  EXPECT_EQ(w.seen(), (std::uint64_t{1} << 63) | 1);
  w.Accept(102);
  EXPECT_EQ(w.seen(), 0b101u);  // 37 slid out, 100 is now bit 2
}

}  // namespace
}  // namespace velmor::secure
