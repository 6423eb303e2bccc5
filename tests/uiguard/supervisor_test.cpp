/*
 * Drives uiguard::Run with Script's child processes and scripted clock. A crash followed by an
 * expected ending is restarted once and returns 0. Three crashes make Run give up and return 1. An
 * already shown window starts nothing. While another holder owns kSupervisorMutex, Run only calls
 * showExisting, stopping at the first success or after kShowExistingTries calls.
 */
#include "uiguard/supervisor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"
#include "window_stand_in.h"

namespace velmor::uiguard {
namespace {

using namespace std::chrono_literals;
using testing::Ending;
using testing::Script;

// A session of its own for each test, so that the supervisor mutex is this test's.
class SupervisorTest : public ::testing::Test {
 protected:
  // The third argument 1 overwrites any XDG_RUNTIME_DIR inherited from the runner.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // The starter lambda captures script by reference, so script must outlive the Run call that uses
  // these parts. The 20ms interval keeps polling short.
  SupervisorParts parts(Script& script, std::function<bool()> showExisting) {
    SupervisorParts p;
    p.showExisting = std::move(showExisting);
    // This path is never executed, because starter ignores its argument and asks script for the
    // next process.
    p.executable = [] { return core::Result<std::string>(std::string("/opt/velmor/client")); };
    p.starter = [&script](const std::string&) { return script.starter(); };
    p.updating = [] { return false; };
    p.event = script.logger();
    p.clock = script.clock();
    p.interval = 20ms;
    return p;
  }

  velmor::testing::TempDir tmp_;
};

TEST_F(SupervisorTest, SupervisesUntilTheWindowEndsAsExpected) {
  // At 0s the window crashes and is restarted. At 1s it ends as expected and supervision stops,
  // which gives two starts and four log lines bracketed by the start and stop messages.
  Script script({{Ending::crash, 0s}, {Ending::expected, 1s}});
  EXPECT_EQ(uiguard::Run(false, parts(script, [] { return false; })), 0);
  EXPECT_EQ(script.started, 2u);
  ASSERT_EQ(script.lines.size(), 4u);
  EXPECT_EQ(script.lines.front(), "interface supervisor started");
  EXPECT_EQ(script.lines.back(), "interface supervisor stopped");
}

TEST_F(SupervisorTest, GivingUpIsLoggedAndFails) {
  // Three crashes within two scripted seconds lead Run to give up. The error text is logged just
  // before the final stop line.
  Script script({{Ending::crash, 0s}, {Ending::crash, 1s}, {Ending::crash, 2s}});
  EXPECT_EQ(uiguard::Run(false, parts(script, [] { return false; })), 1);
  ASSERT_GE(script.lines.size(), 2u);
  EXPECT_EQ(script.lines[script.lines.size() - 2], ErrRepeatedlyTerminated().text());
  EXPECT_EQ(script.lines.back(), "interface supervisor stopped");
}

TEST_F(SupervisorTest, AWindowAlreadyShownStartsNothing) {
  Script script({{Ending::expected, 0s}});
  // When showExisting returns true, Run returns 0 before logging anything or starting a process.
  EXPECT_EQ(uiguard::Run(false, parts(script, [] { return true; })), 0);
  EXPECT_EQ(script.started, 0u);
  EXPECT_TRUE(script.lines.empty());
}

TEST_F(SupervisorTest, ASecondSupervisorOnlyShowsTheWindow) {
  // Holding the mutex here makes every Run below act as the second supervisor.
  auto first = platform::NamedMutex::Create(kSupervisorMutex);
  ASSERT_TRUE(first);
  for (int foundAt : {3, 0}) {
    Script script({{Ending::expected, 0s}});
    int tries = 0;
    // With foundAt 3 the third call succeeds and tries stops at 3. With foundAt 0, ++tries never
    // equals 0, so Run makes all kShowExistingTries calls and still returns 0.
    auto show = [&] { return ++tries == foundAt; };
    EXPECT_EQ(uiguard::Run(true, parts(script, show)), 0);
    EXPECT_EQ(tries, foundAt == 0 ? kShowExistingTries : foundAt);
    EXPECT_EQ(script.started, 0u);
  }
}

}  // namespace
}  // namespace velmor::uiguard
