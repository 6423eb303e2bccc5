// Environment values for the scope of one test: set (or removed) on construction, the previous
// value put back on destruction. The process's environment as the C library and, on Windows, the
// system's calls both see it.
#pragma once

#include <optional>
#include <string>

namespace velmor::testing {

// Sets name to value for this process; nullopt removes it.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velmor::testing
