// A scratch folder of a file test's own, removed at the end; paths in it are written with '/' on
// every system, as the program writes its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace velmor::core {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    auto dir = std::filesystem::temp_directory_path() /
               ("velmor-file-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directory(dir);
    dir_ = dir.generic_string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

}  // namespace velmor::core
