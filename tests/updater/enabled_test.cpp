/*
 * Tests updater::enabled. With no preferences file, updates are on. Otherwise DisableAutoUpdate
 * decides, matched regardless of case, and other keys are ignored. An empty, malformed or
 * non-object file, a non-boolean value, or a path that cannot be read turns updates off.
 */
#include "updater/enabled.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/file.h"
#include "settings/preferences.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmor::updater {
namespace {

class EnabledTest : public ::testing::Test {
 protected:
  void SetUp() override { velmor::testing::SetEnv("ProgramData", root_.path()); }
  void TearDown() override { velmor::testing::SetEnv("ProgramData", std::nullopt); }
  void write(const std::string& text) {
    // MakeDirectories returns an error that is false on success, so this demands that the
    // preferences directory exist with mode 0700.
    ASSERT_FALSE(core::MakeDirectories(core::DirName(settings::prefPath()), 0700));
    // trunc replaces the previous case's text, because every case writes the same file.
    std::ofstream(settings::prefPath(), std::ios::trunc) << text;
  }
  velmor::testing::TempDir root_;
};

TEST_F(EnabledTest, NoPreferencesFileMeansEnabled) { EXPECT_TRUE(enabled()); }

TEST_F(EnabledTest, ReadsOnlyTheAutomaticUpdateSetting) {
  struct Case {
    const char* file;
    bool enabled;
  } cases[] = {
      {R"({"DisableAutoUpdate":true})", false},
      {R"({"disableautoupdate":true})", false},
      {R"({"DisableAutoUpdate":false})", true},
      {R"({"Language":"ru"})", true},
      {R"({"Proxy":{"Port":7},"Name":5,"DisableAutoUpdate":false})", true},
      {"", false},
      {"{", false},
      {R"({"DisableAutoUpdate":"yes"})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(enabled(), c.enabled) << c.file;
  }
}

TEST_F(EnabledTest, AnUnreadableFileMeansDisabled) {
  // A directory at prefPath makes the read fail, which counts as disabled, unlike a file that is
  // simply absent.
  ASSERT_FALSE(core::MakeDirectories(settings::prefPath(), 0700));  // a directory in its place
  EXPECT_FALSE(enabled());
}

}  // namespace
}  // namespace velmor::updater
