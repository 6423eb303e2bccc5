// The service body starts the update schedule once it serves, with its own update idle check.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/run.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace velmor::agent {
namespace {

TEST(UpdateSchedule, RunsWithTheServiceContextAndIdleCheck) {
  velmor::testing::TempDir root;
  const std::string saved = platform::ProgramData();
  platform::SetProgramData(root.path());
  const core::Context service = core::Context().WithCancel();
  std::atomic<bool> ready = false, idleAnswer = false, started = false;
  RunHooks hooks;
  hooks.updater = [&](const core::Context& ctx, const std::function<bool()>& updateIdle) {
    started = ready.load();
    idleAnswer = updateIdle();  // the VPN was never started: idle
    EXPECT_FALSE(ctx.Done());
    service.Cancel();  // ends the service body
  };
  desktop::Options base;
  base.DirectoryPath = root.path() + "/cache.json";
  auto err = run(
      service, [&] { ready = true; }, base, std::move(hooks));
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(started);
  EXPECT_TRUE(idleAnswer);
  platform::SetProgramData(saved);
}

}  // namespace
}  // namespace velmor::agent
