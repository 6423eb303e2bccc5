// A scratch machine for fuzz targets: ProgramData points into a temporary directory whose
// machine secret is the fixed bytes 0x00..0x1f, so that seeds sealed under it open and the
// fuzzer can reach the code behind the seal. Removed at exit.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmor::fuzzing {

class FuzzMachine {
 public:
  FuzzMachine() {
    std::string dir = (std::filesystem::temp_directory_path() / "velmor-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    root_ = dir;
    ::setenv("ProgramData", dir.c_str(), 1);
    ::setenv("COMPUTERNAME", "FUZZ-PC", 1);
    std::filesystem::create_directories(dir + "/Orvantis/device");
    std::string secret_path = dir + "/Orvantis/machine.secret";
    std::ofstream secret(secret_path, std::ios::binary);
    for (int i = 0; i < 32; ++i) secret.put(static_cast<char>(i));
    secret.close();
    ::chmod(secret_path.c_str(), 0600);
  }
  ~FuzzMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The one scratch machine of this fuzz process.
inline const FuzzMachine& UseFuzzMachine() {
  static const FuzzMachine machine;
  return machine;
}

}  // namespace velmor::fuzzing
