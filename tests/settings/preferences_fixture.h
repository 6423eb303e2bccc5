// A machine of its own for each preferences test: ProgramData and COMPUTERNAME point into a
// scratch directory, so nothing touches /var/lib.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file.h"
#include "settings/preferences.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmor::settings {

class PreferencesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    velmor::testing::SetEnv("ProgramData", machine_.path());
    velmor::testing::SetEnv("COMPUTERNAME", "TEST-PC");
  }

  std::string DeviceDir() const { return machine_.path() + "/Orvantis/device"; }

  void WritePrefs(std::string_view text) {
    ASSERT_FALSE(core::MakeDirectories(DeviceDir(), 0700));
    ASSERT_FALSE(core::WriteFileAtomic(prefPath(), core::as_bytes(text), 0600, "test-"));
  }

  std::string ReadPrefsText() {
    auto data = core::ReadFile(prefPath());
    return data ? std::string(core::as_text(*data)) : "<" + data.error().text() + ">";
  }

  // Temporary files left in the device directory.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(DeviceDir(), ec)) {
      auto name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.rfind("preferences-", 0) == 0)
        names.push_back(name);
    }
    return names;
  }

  velmor::testing::TempDir machine_;
};

}  // namespace velmor::settings
