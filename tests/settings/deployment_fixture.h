// A machine of its own for each deployment-settings test: ProgramData points into a scratch
// directory, where the settings file is written with the access rule a machine's own has.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/file.h"
#include "settings/deployment.h"
#include "support/file_access.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmor::settings {

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmor::testing::SetEnv("ProgramData", machine_.path());
    ASSERT_FALSE(core::MakeDirectories(machine_.path() + "/Orvantis", 0700));
    path_ = DeploymentSettingsPath();
  }
  // The settings file with text, changeable by the administrators alone.
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << text;
    velmor::testing::MakePrivate(path_);
  }

  velmor::testing::TempDir machine_;
  std::string path_;
};

inline bool same(const Deployment& a, const Deployment& b) {
  return a.Address == b.Address && a.Fingerprint == b.Fingerprint && a.Key == b.Key;
}

inline const std::string kFingerprint(64, 'a');
inline const std::string kKey(64, '7');

}  // namespace velmor::settings
