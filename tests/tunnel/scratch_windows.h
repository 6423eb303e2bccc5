// A scratch ProgramData for one test: a fresh folder under the temporary directory that the
// test's adapter.json lives in, removed afterwards together with the variable.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/file.h"
#include "platform/environment.h"
#include "tunnel/adapter_record.h"

namespace velmor::tunnel::test {

class ScratchDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("velmor-tunnel-" + std::to_string(random()) + std::to_string(random()));
    ASSERT_TRUE(std::filesystem::create_directories(root_));
    platform::SetProgramData(root_.string());
    ASSERT_FALSE(core::MakeDirectories(platform::DataDirectory(), 0700));
    recordPath_ = adapterPath();
  }
  void TearDown() override {
    platform::SetProgramData("");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void put(const std::string& text) {
    ASSERT_FALSE(core::WriteFileAtomic(recordPath_, core::as_bytes(text), 0600, "t-"));
  }
  std::string recordText() {
    auto data = core::ReadFile(recordPath_);
    return data ? std::string(core::as_text(*data)) : data.error().text();
  }

  std::filesystem::path root_;
  std::string recordPath_;
};

}  // namespace velmor::tunnel::test
