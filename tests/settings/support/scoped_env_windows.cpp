#include <stdlib.h>

#include "support/scoped_env.h"

namespace velmor::testing {

// The C library's copy and the system's block both change: _putenv_s passes the value on to
// SetEnvironmentVariable, and an empty value removes the name.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace velmor::testing
