/*
 * Drives monitorUI with scripted window processes. Each Step says how a started process ends and
 * at what clock time. Script records the number of starts, the pids, each start's tray flag and
 * the logged lines. The tests cover the restart policy, the log line format, and how an update
 * request stops supervision before a start, after a crash or while a window runs.
 */
#include "uiguard/monitor.h"

#include <gtest/gtest.h>

#include "window_stand_in.h"

namespace velmor::uiguard {
namespace {

using namespace std::chrono_literals;
using testing::Ending;
using testing::Script;
using testing::Step;

// A short duration passed to every monitorUI call. The step times reach monitorUI through
// script.clock(), so the tests never wait them out.
constexpr auto kQuick = 20ms;

// Update check that never reports an update.
bool never() { return false; }

struct SupervisionCase {
  std::string name;
  std::vector<Step> steps;
  std::size_t starts;  // window processes started in all
  bool gaveUp;         // stopped with the repeated-termination error
};

TEST(MonitorUI, RestartsUnexpectedEndsUntilThreeInOneMinute) {
  // Each end logs one line. Crashes and kills both count as unexpected and cause a restart until
  // three fall in one window. A window opens at its first end, and later ends count in it up to
  // exactly 60 s after. In the fourth case the crash at 61 s opens a new window, so the crashes at
  // 61, 70 and 80 s end supervision after five starts, and the last step is never used.
  const std::vector<SupervisionCase> cases = {
      {"ends as expected at once", {{Ending::expected, 0s}}, 1, false},
      {"two crashes then the user closes it",
       {{Ending::crash, 0s}, {Ending::killed, 5s}, {Ending::expected, 10s}},
       3,
       false},
      {"three crashes in a minute",
       {{Ending::crash, 0s}, {Ending::crash, 10s}, {Ending::killed, 20s}, {Ending::expected, 30s}},
       3,
       true},
      {"the third crash after the minute opens a new window",
       {{Ending::crash, 0s},
        {Ending::crash, 10s},
        {Ending::crash, 61s},
        {Ending::crash, 70s},
        {Ending::crash, 80s},
        {Ending::expected, 90s}},
       5,
       true},
      {"exactly sixty seconds is still the same window",
       {{Ending::crash, 0s}, {Ending::crash, 10s}, {Ending::crash, 60s}},
       3,
       true},
  };
  for (const auto& c : cases) {
    Script script(c.steps);
    core::Error err =
        monitorUI(script.starter(), never, script.logger(), false, kQuick, script.clock());
    EXPECT_EQ(script.started, c.starts) << c.name;
    EXPECT_EQ(err.is(ErrRepeatedlyTerminated()), c.gaveUp) << c.name << ": " << err.text();
    if (!c.gaveUp) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
    EXPECT_EQ(script.lines.size(), c.starts) << c.name;
  }
}

TEST(MonitorUI, LogsEachEndWithItsCodeAndRestartsInTheTray) {
  Script script({{Ending::crash, 0s}, {Ending::killed, 1s}, {Ending::expected, 2s}});
  ASSERT_FALSE(monitorUI(script.starter(), never, script.logger(), false, kQuick, script.clock()));
  ASSERT_EQ(script.lines.size(), 3u);
  EXPECT_EQ(script.lines[0], endedLine(script.pids[0], 1, false, false));
  // A killed process reports 128 plus the signal, and a crash here reports code 1. Only the first
  // start is outside the tray.
  EXPECT_EQ(script.lines[1], endedLine(script.pids[1], 128 + SIGKILL, false, false));
  EXPECT_EQ(script.lines[2], endedLine(script.pids[2], 0, true, false));
  EXPECT_EQ(script.trays, (std::vector<bool>{false, true, true}));
}

TEST(MonitorUI, EndedLineFormat) {
  EXPECT_EQ(endedLine(4242, 0x89, false, true),
            "interface ended pid=4242 code=0x00000089 expected=false update=true");
}

TEST(MonitorUI, AnUpdateStopsTheWaitAndLeavesTheWindowRunning) {
  Script script({{Ending::runs, 0s}});
  int asked = 0;
  auto updating = [&] { return ++asked >= 4; };
  // updating reports true on its fourth call while the window still runs. monitorUI then returns
  // with an update line and leaves the process alive for the test to kill.
  ASSERT_FALSE(
      monitorUI(script.starter(), updating, script.logger(), true, kQuick, script.clock()));
  ASSERT_EQ(script.lines.size(), 1u);
  EXPECT_EQ(script.lines[0], endedLine(script.pids[0], 0, false, true));
  EXPECT_EQ(::kill(script.pids[0], 0), 0) << "the window process is left to close itself";
  ::kill(script.pids[0], SIGKILL);
  EXPECT_EQ(velmor::testing::WaitChild(script.pids[0]), -1);
}

TEST(MonitorUI, AnUpdateBeforeTheStartStartsNothing) {
  Script script({{Ending::expected, 0s}});
  ASSERT_FALSE(monitorUI(
      script.starter(), [] { return true; }, script.logger(), false, kQuick, script.clock()));
  EXPECT_EQ(script.started, 0u);
}

TEST(MonitorUI, AnUpdateAfterACrashEndsWithoutRestart) {
  Script script({{Ending::crash, 0s}, {Ending::expected, 1s}});
  bool crashed = false;
  auto updating = [&] { return crashed; };
  // The logger sets crashed, so the update check right after the logged crash already sees it and
  // no restart follows.
  auto logger = [&](std::string_view line) {
    script.lines.emplace_back(line);
    crashed = true;
  };
  ASSERT_FALSE(monitorUI(script.starter(), updating, logger, false, kQuick, script.clock()));
  EXPECT_EQ(script.started, 1u);
}

TEST(MonitorUI, AStartErrorIsReturned) {
  // An empty script makes the starter fail, and monitorUI returns that error with its text.
  Script script({});
  core::Error err =
      monitorUI(script.starter(), never, script.logger(), false, kQuick, script.clock());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "script ended");
}

}  // namespace
}  // namespace velmor::uiguard
