// A machine of its own for each identity test: ProgramData points at a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/file.h"
#include "identity/protect.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace velmor::identity {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetProgramData(machine_.path());
    path_ = machine_ / "identity.dat";
  }

  // Stores clear bytes sealed for this machine, as a damaged or foreign identity would look.
  void StoreSealed(const core::Bytes& clear) {
    auto sealed = protect(clear, Direction::protect);
    ASSERT_TRUE(sealed);
    ASSERT_FALSE(core::WriteFileAtomic(path_, *sealed, 0600, "test-"));
  }

  // Names left in the directory besides the expected ones: temporary files must never stay.
  std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      auto name = e.path().filename().string();
      if (name.rfind("identity", 0) == 0 && name != "identity.dat") names.push_back(name);
    }
    return names;
  }

  std::string DeviceDirectory() const { return machine_.path() + "/Orvantis/device"; }

  velmor::testing::TempDir machine_;
  std::string path_;
};

}  // namespace velmor::identity
