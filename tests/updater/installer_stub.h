// The Windows tests' stand-in installer (installer_stub_windows.cpp), built beside the suite and
// copied where a case wants an installer.
#pragma once

#include <filesystem>
#include <string>

#include "core/win32.h"

namespace velmor::updater {

// A copy of the stub at path; false when it could not be made.
inline bool placeStub(const std::string& path) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto stub = std::filesystem::path(self).parent_path() / "updater_installer_stub.exe";
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return std::filesystem::copy_file(stub, path, std::filesystem::copy_options::overwrite_existing,
                                    ec);
}

}  // namespace velmor::updater
