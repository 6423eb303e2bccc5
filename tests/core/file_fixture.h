// A scratch folder of a file test's own, removed at the end; paths in it are written with '/' on
// every system, as the program writes its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"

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

  // A writer replaces a file 200 times between two contents while a reader reads it, pausing
  // between reads: every read sees one content whole, and no write or read fails.
  void readersSeeOldOrNew(std::chrono::milliseconds readerPause) {
    const std::string path = dir_ + "/state";
    const std::string a(100000, 'a'), b(50000, 'b');
    ASSERT_FALSE(WriteFileAtomic(path, as_bytes(a), 0600, "s-"));
    std::atomic<bool> stop{false};
    Error writeFailed;
    std::thread writer([&] {
      for (int i = 0; i < 200 && !stop && !writeFailed; ++i)
        writeFailed = WriteFileAtomic(path, as_bytes(i % 2 ? a : b), 0600, "s-");
      stop = true;
    });
    Error readFailed;
    std::string torn;
    while (!stop) {
      auto r = ReadFile(path);
      if (!r) {
        readFailed = r.error();
        break;
      }
      std::string got(as_text(*r));
      if (got != a && got != b) torn = std::to_string(got.size()) + " bytes";
      if (readerPause.count() > 0) std::this_thread::sleep_for(readerPause);
    }
    stop = true;
    writer.join();
    EXPECT_FALSE(writeFailed) << writeFailed.text();
    EXPECT_FALSE(readFailed) << readFailed.text();
    EXPECT_EQ(torn, "") << "torn read";
  }

  std::string dir_;
};

}  // namespace velmor::core
