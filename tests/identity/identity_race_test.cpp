// Two processes creating the machine identity at once: the no-replace move lets exactly one
// file win, and both processes end with its key. The machine secret is created in the same race.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/bytes.h"
#include "identity/identity.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmor::identity {
namespace {

constexpr int kRounds = 20;

TEST(IdentityRaceTest, TwoProcessesCreatingAtOnceEndWithTheSameKey) {
  for (int round = 0; round < kRounds; ++round) {
    velmor::testing::TempDir machine;
    ::setenv("ProgramData", machine.path().c_str(), 1);
    velmor::testing::Gate gate;
    velmor::testing::Pipe answers[2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      pids[i] = velmor::testing::StartChild([&, i] {
        gate.Wait();
        auto key = LoadMachine();
        if (!key) {
          answers[i].Write("error: " + key.error().text());
          return 1;
        }
        answers[i].Write(core::hex_encode(*key));
        return 0;
      });
      ASSERT_GT(pids[i], 0);
      answers[i].CloseWrite();
    }
    gate.Open();
    std::string keys[2];
    for (int i = 0; i < 2; ++i) {
      keys[i] = answers[i].ReadAll();
      EXPECT_EQ(velmor::testing::WaitChild(pids[i]), 0) << keys[i];
    }
    ASSERT_EQ(keys[0].size(), 128u) << keys[0];
    EXPECT_EQ(keys[0], keys[1]) << "round " << round;
    auto stored = Load(MachineIdentityPath());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(core::hex_encode(*stored), keys[0]);
  }
}

}  // namespace
}  // namespace velmor::identity
