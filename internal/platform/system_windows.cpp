/*
 * Builds a tool's System32 path from SystemRoot, read on each call, with trailing slashes dropped
 * so that "C:\Windows\" gives "C:\Windows\System32\<name>".
 */
#include <string>

#include "core/win32.h"
#include "platform/environment_variable_windows.h"
#include "platform/system.h"

namespace velmor::platform {

std::string System(std::string_view name) {
  std::string root = core::Narrow(environmentVariable(L"SystemRoot"));
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  std::string path = root.empty() ? std::string() : root + "\\";
  return path + "System32\\" + std::string(name);
}

}  // namespace velmor::platform
