// Where the Windows suite finds platform_test_helper.exe: beside the suite's own program.
#pragma once

#include <filesystem>
#include <string>

#include "platform/process.h"

namespace velmor::testing {

inline std::string HelperPath() {
  auto self = platform::ExecutablePath();
  if (!self) return "platform_test_helper.exe";
  return std::filesystem::path(*self).parent_path().generic_string() + "/platform_test_helper.exe";
}

}  // namespace velmor::testing
