// The Windows form's reading of one environment variable. Included only by *_windows.cpp files.
#pragma once

#include <string>

#include "core/win32.h"

namespace velmor::platform {

// The variable from the process's own environment block, which the programs it starts inherit;
// empty when it is unset.
inline std::wstring environmentVariable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // too small: n is the size needed, the terminating zero included
  }
}

}  // namespace velmor::platform
