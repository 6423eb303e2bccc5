// windows.h (through core/win32.h) before the shell's header.
#include "core/win32.h"

#include <shlobj.h>

#include <algorithm>

#include "platform/environment.h"
#include "platform/environment_variable_windows.h"

namespace velmor::platform {

namespace {

// A folder the system knows by its identifier, for a variable that is unset or empty.
std::wstring knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::wstring out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr)
    out = path;
  ::CoTaskMemFree(path);
  return out;
}

std::string slashed(const std::wstring& path) {
  std::string out = core::Narrow(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string ProgramData() {
  std::wstring value = environmentVariable(L"ProgramData");
  if (value.empty()) value = knownFolder(FOLDERID_ProgramData);
  return slashed(value);
}

// The C library keeps a copy of the environment of its own beside the process's block: both
// are set, so that getenv and the started programs see the same root.
void SetProgramData(const std::string& root) {
  const std::wstring wide = core::Widen(root);
  ::SetEnvironmentVariableW(L"ProgramData", wide.c_str());
  ::_wputenv_s(L"ProgramData", wide.c_str());
}

std::string OrvantisDirectory() { return ProgramData() + "/Orvantis"; }

std::string DataDirectory() { return OrvantisDirectory() + "/device"; }

std::string LocalAppData() {
  std::wstring value = environmentVariable(L"LOCALAPPDATA");
  if (value.empty()) value = knownFolder(FOLDERID_LocalAppData);
  return slashed(value);
}

std::string ComputerName() {
  std::wstring value = environmentVariable(L"COMPUTERNAME");
  if (!value.empty()) return core::Narrow(value);
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return {};
  return core::Narrow(std::wstring_view(name, size));
}

}  // namespace velmor::platform
