// An environment variable set for one test and put back afterwards, in the process's block and
// in the C library's copy alike.
#pragma once

#include <optional>
#include <string>

#include "core/win32.h"

namespace velmor::testing {

class ScopedVariable {
 public:
  explicit ScopedVariable(const wchar_t* name) : name_(name) {
    std::wstring value(32767, L'\0');
    DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) saved_ = value.substr(0, n);
  }
  ~ScopedVariable() {
    if (saved_)
      Set(core::Narrow(*saved_));
    else
      Unset();
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

  void Set(const std::string& value) {
    const std::wstring wide = core::Widen(value);
    ::SetEnvironmentVariableW(name_, wide.c_str());
    ::_wputenv_s(name_, wide.c_str());
  }
  void Unset() {
    ::SetEnvironmentVariableW(name_, nullptr);
    ::_wputenv_s(name_, L"");
  }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

}  // namespace velmor::testing
