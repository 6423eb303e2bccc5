// A scratch directory for one test, removed with everything in it. Its path is written with `/`
// on every platform, as the program writes its own paths.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace velmor::testing {

class TempDir {
 public:
  // A new directory of a random name in the system's temporary folder, for its owner alone;
  // creating it fails when the name is taken, so that no two scratch directories are shared.
  TempDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = base / ("velmor-" + std::to_string(random()));
      std::error_code ec;
      if (!std::filesystem::create_directory(candidate, ec)) continue;
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      path_ = candidate.generic_string();
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace velmor::testing
